# tavro-lumagrab: the luma frame reader.
add_library(sysmedia_lumagrab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab.cc
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab_luma.cc
  ${CMAKE_CURRENT_LIST_DIR}/lumagrab_scale.cc)
target_link_libraries(sysmedia_lumagrab PUBLIC sysmedia_media sysmedia_args PRIVATE tavro_warnings)

add_executable(tavro-lumagrab ${CMAKE_CURRENT_LIST_DIR}/lumagrab_main.cc)
target_link_libraries(tavro-lumagrab PRIVATE sysmedia_lumagrab)
tavro_program(tavro-lumagrab)
