# tavro-lumagrab: the luma frame reader.
add_library(sysmedia_lumagrab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab.cc
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab_luma.cc
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab_ring.cc
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab_scale.cc)
target_link_libraries(sysmedia_lumagrab PUBLIC sysmedia_media sysmedia_args Threads::Threads
  PRIVATE tavro_warnings)
# The clip tools' shared scaler, when this build has it (else libswscale alone).
if(TARGET cliptool)
  target_link_libraries(sysmedia_lumagrab PRIVATE cliptool)
  target_compile_definitions(sysmedia_lumagrab PRIVATE SYSMEDIA_HAVE_CLIPTOOL)
endif()

add_executable(tavro-lumagrab ${CMAKE_CURRENT_LIST_DIR}/lumagrab_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_tsan.cc)
target_link_libraries(tavro-lumagrab PRIVATE sysmedia_lumagrab)
tavro_program(tavro-lumagrab)

if(TAVRO_TESTS)
  add_library(sysmedia_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/test/fixtures.cc)
  target_include_directories(sysmedia_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(sysmedia_fixtures PRIVATE
    SYSMEDIA_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}/fixtures")
  target_link_libraries(sysmedia_fixtures PUBLIC GTest::gtest PRIVATE tavro_warnings)

  add_executable(lumagrab_test ${CMAKE_CURRENT_LIST_DIR}/lumagrab_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_tsan.cc)
  target_compile_definitions(lumagrab_test PRIVATE LUMAGRAB_PATH="$<TARGET_FILE:tavro-lumagrab>")
  target_link_libraries(lumagrab_test PRIVATE sysmedia_lumagrab sysmedia_fixtures)
  add_dependencies(lumagrab_test tavro-lumagrab)
  tavro_test(lumagrab_test integration threads)
endif()

if(TAVRO_TESTS)
  add_executable(lumagrab_media_test ${CMAKE_CURRENT_LIST_DIR}/lumagrab_media_test.cc)
  target_link_libraries(lumagrab_media_test PRIVATE sysmedia_lumagrab tavro_testsupport)
  tavro_test(lumagrab_media_test unit)

  add_executable(huge_frames_test ${CMAKE_CURRENT_LIST_DIR}/huge_frames_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_tsan.cc)
  target_link_libraries(huge_frames_test PRIVATE sysmedia_media sysmedia_fixtures tavro_warnings)
  tavro_test(huge_frames_test unit threads)

  add_executable(lumagrab_ring_test ${CMAKE_CURRENT_LIST_DIR}/lumagrab_ring_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_tsan.cc)
  target_link_libraries(lumagrab_ring_test PRIVATE sysmedia_lumagrab)
  tavro_test(lumagrab_ring_test unit threads)
endif()

add_executable(sysmedia_lumagrab_header_fuzzer ${CMAKE_CURRENT_LIST_DIR}/lumagrab_header_fuzzer.cc)
target_link_libraries(sysmedia_lumagrab_header_fuzzer PRIVATE sysmedia_media sysmedia_args)
tavro_fuzzer(sysmedia_lumagrab_header_fuzzer)
