# Shared build conventions: warnings, the dist/ layout and test registration.

# The build lays out a tree that mirrors the application bundle's contents.
set(TAVRO_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(TAVRO_BIN_DIR ${TAVRO_DIST_DIR}/bin)
set(TAVRO_FRAMEWORKS_DIR ${TAVRO_DIST_DIR}/Frameworks)
set(TAVRO_RESOURCES_DIR ${TAVRO_DIST_DIR}/Resources)
file(MAKE_DIRECTORY ${TAVRO_BIN_DIR} ${TAVRO_FRAMEWORKS_DIR} ${TAVRO_RESOURCES_DIR})

# Tests, helpers and benchmarks land here; only the shipped programs go to dist/bin.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wno-missing-field-initializers
  $<$<BOOL:${TAVRO_WERROR}>:-Werror>)

# A shipped program: built into dist/bin, finding frameworks relative to itself.
function(tavro_program target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TAVRO_BIN_DIR})
  target_link_libraries(${target} PRIVATE tavro_warnings)
endfunction()

# A shared library installed as dist/Frameworks/<name>.framework/Versions/A/<name>.
# Programs link it by its soname <name>; the loader finds it through their run path.
function(tavro_framework target name)
  set(dir ${TAVRO_FRAMEWORKS_DIR}/${name}.framework/Versions/A)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    NO_SONAME OFF)
  target_link_options(${target} PRIVATE "LINKER:-soname,${name}")
  target_link_libraries(${target} PRIVATE tavro_warnings)
endfunction()

# Adds a run path entry, relative to the program's folder, for a framework.
function(tavro_program_uses_framework target name)
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH
    "\$ORIGIN/../Frameworks/${name}.framework/Versions/A")
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
endfunction()

# One GoogleTest binary per unit. Labels: unit, integration or display, plus
# threads for tests that CI also runs under ThreadSanitizer. Select with a
# regular expression: ctest -L unit, ctest -L threads.
function(tavro_test target)
  set(labels ${ARGN})
  if(NOT labels)
    set(labels unit)
  endif()
  # gtest_discover_tests (CMake 3.25) flattens list-valued properties, so the
  # labels travel as one word such as "unit+threads"; ctest -L takes a regular
  # expression, so -L unit and -L threads both still select it.
  list(JOIN labels "+" labels)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock tavro_warnings Threads::Threads)
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# A libFuzzer target; without TAVRO_FUZZ it builds as a replay program that runs
# each file named on its command line through the same entry point.
#   tavro_fuzzer(target [SEEDS <dir>] [SEED_TARGET <target that fills dir>])
# scripts/fuzz.sh runs every target listed in <build>/fuzzers.txt from its seeds.
# The fuzz preset compiles all code with -fsanitize=fuzzer-no-link, so coverage
# feedback comes from the libraries under test as well as the harness.
function(tavro_fuzzer target)
  cmake_parse_arguments(F "" "SEEDS;SEED_TARGET" "" ${ARGN})
  if(TAVRO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/fuzz_replay_main.cc)
  endif()
  target_link_libraries(${target} PRIVATE tavro_warnings)
  if(F_SEED_TARGET)
    add_dependencies(${target} ${F_SEED_TARGET})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVRO_FUZZER_LINES "${target} ${F_SEEDS}")
endfunction()

# Called once at the end of the top-level CMakeLists.
function(tavro_write_fuzzer_list)
  get_property(lines GLOBAL PROPERTY TAVRO_FUZZER_LINES)
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(tavro_add_subfolders)
  file(GLOB subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS subdirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Seed clips for a fuzz target, written at build time by a sample-clip writer:
#   tavro_seed_clips(<target> DIR <dir> WRITER <writer target> EXTENSION <ext>
#                    BASE <options for every clip...> VARIANTS <entry...>)
# Each entry is a name, then the options that make that clip, separated by "|":
# "truncated|--truncate|20" writes <dir>/truncated.<ext> with the base options
# and --truncate 20. Adds the custom target <target> and sets <target>_FILES.
function(tavro_seed_clips target)
  cmake_parse_arguments(S "" "DIR;WRITER;EXTENSION" "BASE;VARIANTS" ${ARGN})
  set(commands)
  set(files)
  foreach(entry IN LISTS S_VARIANTS)
    string(REPLACE "|" ";" variant "${entry}")
    list(POP_FRONT variant name)
    set(file ${S_DIR}/${name}.${S_EXTENSION})
    list(APPEND files ${file})
    list(APPEND commands COMMAND $<TARGET_FILE:${S_WRITER}> ${S_BASE} ${variant} ${file})
  endforeach()
  add_custom_command(OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${S_DIR}
    ${commands}
    DEPENDS ${S_WRITER}
    COMMENT "Writing the seed clips of ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${files})
  set(${target}_FILES ${files} PARENT_SCOPE)
endfunction()
