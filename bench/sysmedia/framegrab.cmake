# bench_framegrab: tavro-framegrab against the ffmpeg and ffprobe programs (see the source).
if(TARGET tavro-framegrab)
  add_executable(bench_framegrab ${CMAKE_CURRENT_LIST_DIR}/framegrab_bench.cc)
  target_compile_definitions(bench_framegrab PRIVATE
    FRAMEGRAB_PATH="$<TARGET_FILE:tavro-framegrab>"
    BENCH_CLIP_DIR="${CMAKE_BINARY_DIR}/bench-clips")
  target_link_libraries(bench_framegrab PRIVATE tavro_warnings)
  add_dependencies(bench_framegrab tavro-framegrab)
endif()
