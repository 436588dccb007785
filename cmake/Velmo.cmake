# velmo_add_unit_test(NAME SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest program whose tests are registered with CTest one by one. The label
# "concurrency" marks tests that the thread-sanitizer run (tsan preset) must execute.
function(velmo_add_unit_test name)
  if(NOT VELMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS unit)
  if(ARG_LABELS)
    velmo_label_discovered_tests(${name} unit ${ARG_LABELS})
  endif()
endfunction()

# velmo_label_discovered_tests(TARGET LABEL...)
# Gives every test that gtest_discover_tests found in TARGET these labels (replacing the one it
# was given). gtest_discover_tests cannot pass a list through PROPERTIES ("unit;concurrency"
# arrives as "unit" alone), so the labels are set by an include file read after the discovered
# tests.
function(velmo_label_discovered_tests name)
  list(JOIN ARGN ";" labels)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${file}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# velmo_add_fuzzer(NAME SOURCES... LIBS ... [SECONDS n])
# A libFuzzer target (fuzz preset only). It is also registered with CTest as a bounded run
# (label "fuzz") over a corpus directory in the build tree, so CI fuzzes for a fixed time.
function(velmo_add_fuzzer name)
  if(NOT VELMO_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)  # FuzzCheck.hpp
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seed_dirs)
  foreach(seed IN LISTS ARG_SEEDS)
    list(APPEND seed_dirs ${seed})
  endforeach()
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus} ${seed_dirs})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# velmo_label_tests(TARGET MATCHING regex LABELS ...)
# Gives the tests of a GoogleTest program whose names match `regex` these labels (all of them,
# the program's own included), as for one group of its tests ("adversarial", say).
function(velmo_label_tests target)
  cmake_parse_arguments(ARG "" "MATCHING" "LABELS" ${ARGN})
  list(JOIN ARG_LABELS ";" labels)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_${ARG_LABELS}.cmake)
  string(REPLACE ";" "_" file "${file}")
  file(WRITE ${file}
       "foreach(test IN LISTS ${target}_TESTS)\n"
       "  if(test MATCHES \"${ARG_MATCHING}\")\n"
       "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
