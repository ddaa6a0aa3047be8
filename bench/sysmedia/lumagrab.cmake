# bench_lumagrab: tavro-lumagrab against the ffmpeg program (see the source).
if(TARGET tavro-lumagrab)
  add_executable(bench_lumagrab ${CMAKE_CURRENT_LIST_DIR}/lumagrab_bench.cc)
  target_compile_definitions(bench_lumagrab PRIVATE
    LUMAGRAB_PATH="$<TARGET_FILE:tavro-lumagrab>"
    BENCH_CLIP_DIR="${CMAKE_BINARY_DIR}/bench-clips")
  target_link_libraries(bench_lumagrab PRIVATE tavro_warnings)
  add_dependencies(bench_lumagrab tavro-lumagrab)
endif()
