# tavro-framegrab: the frame sampler and its size mode.
add_library(sysmedia_framegrab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/framegrab_args.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler_picture.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler_plan.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler_source.cc)
target_include_directories(sysmedia_framegrab PUBLIC ${PROJECT_SOURCE_DIR})
# The tone mapping of HDR pictures: FFmpeg's zscale (libzimg) and tonemap
# filters. Only the headers at build time: the library is loaded with dlopen
# on the first HDR picture, so its many dependencies cost nothing at start.
pkg_check_modules(AVFILTER REQUIRED libavfilter)
target_include_directories(sysmedia_framegrab PUBLIC ${AVFILTER_INCLUDE_DIRS})
target_link_libraries(sysmedia_framegrab PUBLIC sysmedia_media sysmedia_args Threads::Threads
  ${CMAKE_DL_LIBS} PRIVATE tavro_warnings)

add_executable(tavro-framegrab ${CMAKE_CURRENT_LIST_DIR}/framegrab_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_tsan.cc)
tavro_program(tavro-framegrab)
target_link_libraries(tavro-framegrab PRIVATE sysmedia_framegrab)

if(TAVRO_TESTS)
  add_library(sysmedia_framegrab_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/test/framegrab_fixtures.cc)
  target_include_directories(sysmedia_framegrab_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(sysmedia_framegrab_fixtures PUBLIC sysmedia_fixtures PRIVATE tavro_warnings)

  add_executable(framegrab_args_test
    ${CMAKE_CURRENT_LIST_DIR}/framegrab_args_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sampler_plan_test.cc)
  target_link_libraries(framegrab_args_test PRIVATE sysmedia_framegrab)
  tavro_test(framegrab_args_test unit)

  add_executable(framegrab_test ${CMAKE_CURRENT_LIST_DIR}/framegrab_test.cc)
  target_link_libraries(framegrab_test PRIVATE sysmedia_framegrab_fixtures)
  target_compile_definitions(framegrab_test PRIVATE
    TAVRO_FRAMEGRAB="$<TARGET_FILE:tavro-framegrab>"
    FRAMEGRAB_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}/framegrab_fixtures")
  add_dependencies(framegrab_test tavro-framegrab)
  tavro_test(framegrab_test integration threads)

  add_executable(framegrab_picture_test ${CMAKE_CURRENT_LIST_DIR}/framegrab_picture_test.cc)
  target_link_libraries(framegrab_picture_test PRIVATE sysmedia_framegrab_fixtures)
  target_compile_definitions(framegrab_picture_test PRIVATE
    TAVRO_FRAMEGRAB="$<TARGET_FILE:tavro-framegrab>")
  add_dependencies(framegrab_picture_test tavro-framegrab)
  tavro_test(framegrab_picture_test integration threads)
endif()

# Arbitrary bytes as a clip through the sampler; seeds are made by the tests'
# fixtures (any small clip serves).
add_executable(sysmedia_framegrab_clip_fuzzer ${CMAKE_CURRENT_LIST_DIR}/framegrab_clip_fuzzer.cc)
target_link_libraries(sysmedia_framegrab_clip_fuzzer PRIVATE sysmedia_framegrab)
tavro_fuzzer(sysmedia_framegrab_clip_fuzzer)
