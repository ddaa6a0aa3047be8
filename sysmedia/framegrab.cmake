# tavro-framegrab: the frame sampler and its size mode.
add_library(sysmedia_framegrab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/framegrab_args.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler_picture.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler_plan.cc
  ${CMAKE_CURRENT_LIST_DIR}/sampler_source.cc)
target_include_directories(sysmedia_framegrab PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sysmedia_framegrab PUBLIC sysmedia_media sysmedia_args Threads::Threads
  PRIVATE tavro_warnings)

add_executable(tavro-framegrab ${CMAKE_CURRENT_LIST_DIR}/framegrab_main.cc)
tavro_program(tavro-framegrab)
target_link_libraries(tavro-framegrab PRIVATE sysmedia_framegrab)
