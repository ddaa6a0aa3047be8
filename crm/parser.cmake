# The Canon container parser, its tests and its fuzz target.

add_library(crm_parser STATIC ${CMAKE_CURRENT_LIST_DIR}/crm_parser.c)
target_include_directories(crm_parser PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(crm_parser PRIVATE _FILE_OFFSET_BITS=64 _POSIX_C_SOURCE=200809L)
target_link_libraries(crm_parser PRIVATE tavro_warnings)

# Fixtures and seeds come from the sample-clip writer (tools/crmclip).

if(TAVRO_TESTS)
  add_executable(crm_parser_test ${CMAKE_CURRENT_LIST_DIR}/crm_parser_test.cc)
  target_link_libraries(crm_parser_test PRIVATE crm_parser crmclip tavro_testsupport)
  tavro_test(crm_parser_test unit)
endif()

# Seed corpus: small clips, well-formed and malformed, written at build time.
set(CRM_PARSER_SEEDS ${CMAKE_CURRENT_BINARY_DIR}/crm_parser_seeds)
tavro_seed_clips(crm_parser_seeds DIR ${CRM_PARSER_SEEDS} WRITER crmclip-write EXTENSION crm
  BASE --quiet --threads 1 --size 16x16 --quality 20 --frames 3
  VARIANTS
    "plain"
    "chunks|--frames|5|--samples-per-chunk|2"
    "isom|--brand|isom"
    "noftyp|--no-ftyp"
    "moovlast|--moov-after-mdat"
    "stco|--stco"
    "twovideo|--second-video-track"
    "audio-mm|--audio-track|--big-endian-tiff"
    "fewermeta|--meta-frames|2"
    "truncated|--truncate|20"
    "nocanon|--no-canon-box"
    "nocraw|--no-craw|--no-lens|--no-camera")

add_executable(crm_parser_fuzz ${CMAKE_CURRENT_LIST_DIR}/crm_parser_fuzz.cc)
target_link_libraries(crm_parser_fuzz PRIVATE crm_parser)
tavro_fuzzer(crm_parser_fuzz SEEDS ${CRM_PARSER_SEEDS} SEED_TARGET crm_parser_seeds)
if(TAVRO_TESTS AND NOT TAVRO_FUZZ)
  # The replay build runs every seed once: a quick check that none trips it.
  add_test(NAME crm_parser_fuzz_seeds COMMAND crm_parser_fuzz ${crm_parser_seeds_FILES})
  set_tests_properties(crm_parser_fuzz_seeds PROPERTIES LABELS unit)
endif()
