# tavro-crm: the SDK session, the clip reader, info and the frame run, over the
# container parser (parser.cmake), cliptool and the Canon SDK (platform/crmsdk).

add_library(crm_tool STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdk_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/info.cc
  ${CMAKE_CURRENT_LIST_DIR}/frames.cc)
target_include_directories(crm_tool PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(crm_tool PUBLIC crm_parser cliptool CrmSdk Threads::Threads
  PRIVATE tavro_warnings)

add_executable(tavro-crm ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(tavro-crm PRIVATE crm_tool)
tavro_program(tavro-crm)
tavro_program_uses_framework(tavro-crm CrmSdk)
# The run path CMake adds for linked libraries is then relative too, so a copy of
# the program without the Frameworks folder beside it cannot start.
set_target_properties(tavro-crm PROPERTIES BUILD_RPATH_USE_ORIGIN ON)

if(TAVRO_TESTS)
  add_executable(crm_tool_test ${CMAKE_CURRENT_LIST_DIR}/tool_test.cc)
  target_link_libraries(crm_tool_test PRIVATE crm_tool tavro_testsupport)
  crmsdk_link(crm_tool_test)
  tavro_test(crm_tool_test unit)

  # Tests that run the program; they write their clips with the crmclip library.
  add_library(crm_run_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/run_fixture.cc)
  target_include_directories(crm_run_fixture PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(crm_run_fixture PUBLIC crmclip tavro_testsupport GTest::gtest PRIVATE tavro_warnings)
  target_compile_definitions(crm_run_fixture PUBLIC
    TAVRO_CRM_PROGRAM="$<TARGET_FILE:tavro-crm>"
    TAVRO_CRMSDK_LIBRARY="$<TARGET_FILE:CrmSdk>")
  add_dependencies(crm_run_fixture tavro-crm)

  add_executable(crm_info_test ${CMAKE_CURRENT_LIST_DIR}/info_test.cc)
  target_link_libraries(crm_info_test PRIVATE crm_run_fixture)
  tavro_test(crm_info_test integration)

  add_executable(crm_frames_test ${CMAKE_CURRENT_LIST_DIR}/frames_test.cc)
  target_link_libraries(crm_frames_test PRIVATE crm_run_fixture crm_parser cliptool)
  tavro_test(crm_frames_test integration threads)
  # Under ThreadSanitizer (threads label) every frame run of it is checked too.
endif()
