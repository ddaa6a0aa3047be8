# The FFmpeg media layer and the strict integer argument, shared by
# tavro-lumagrab and tavro-framegrab.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)

add_library(sysmedia_media STATIC ${CMAKE_CURRENT_LIST_DIR}/media.cc
  ${CMAKE_CURRENT_LIST_DIR}/huge_frames.cc
  ${CMAKE_CURRENT_LIST_DIR}/output.cc)
target_include_directories(sysmedia_media PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sysmedia_media PUBLIC PkgConfig::FFMPEG tavro_stdio PRIVATE tavro_warnings)

add_library(sysmedia_args STATIC ${CMAKE_CURRENT_LIST_DIR}/strict_int.cc)
target_include_directories(sysmedia_args PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sysmedia_args PRIVATE tavro_warnings)
