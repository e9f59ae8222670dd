# GoogleTest: Debian's libgtest-dev for native builds; for cross builds the
# sources that Debian's googletest package puts in /usr/src/googletest.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# Natively every case is its own ctest entry. Under Wine one process per test
# program: a Wine process start costs far more than the cases themselves.
#
# One process gives ctest one result, so under Wine a case that skips itself
# would count as passed with the rest of its program. The cases named after
# MAY_SKIP (gtest filter patterns) therefore run as entries of their own that
# ctest marks skipped when gtest says so; the program's entry leaves them out
# and fails when any other case skips, so a new skip cannot pass unseen: it
# is either made to run there or added to the list.
function(etiquetas_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MAY_SKIP")
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
    return()
  endif()
  set(skippable "")
  foreach(pattern IN LISTS arg_MAY_SKIP)
    string(REPLACE "*" "" name "${pattern}")
    add_test(NAME ${target}.${name} COMMAND ${target} --gtest_filter=${pattern})
    set_tests_properties(${target}.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    list(APPEND skippable "${pattern}")
  endforeach()
  set(filter "")
  if(skippable)
    list(JOIN skippable ":" excluded)
    set(filter "--gtest_filter=-${excluded}")
  endif()
  add_test(NAME ${target} COMMAND ${target} ${filter})
  set_tests_properties(${target} PROPERTIES FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

function(etiquetas_sanitize target)
  if(ETIQUETAS_SANITIZE_TESTS AND NOT CMAKE_CROSSCOMPILING)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
