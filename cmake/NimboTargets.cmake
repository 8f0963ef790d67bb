# Helpers that give every layer the same shape: one library per folder, one test executable per
# test folder, one executable per benchmark or fuzz source.

# nimbo_layer(<target> [PUBLIC deps...] [PRIVATE deps...])
# A library from every .cpp in the calling folder. Headers are included by their path from the
# repository root: #include "system/Utils.h".
function(nimbo_layer target)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY NIMBO_ALL_LAYERS ${target})
endfunction()

# nimbo_test_suite(<target> LIBS libs... [LABELS labels...] [GLOB pattern])
# One GoogleTest executable from the matching sources of the calling folder; every test case is
# its own CTest test so that `ctest -j` runs them in parallel.
function(nimbo_test_suite target)
  cmake_parse_arguments(ARG "" "GLOB" "LIBS;LABELS" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*_test.cpp")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_GLOB})
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE NIMBO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
