# Warnings for project code only; third-party headers come in as SYSTEM.
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(MORVANE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Heavy third-party headers compiled once for the libraries and once for the
# tests (each image is a few hundred MB with debug info, so one per target
# would fill small disks): the JSON record type, the logging front end, Qt's
# core types and the standard containers.
set(MORVANE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp> <spdlog/spdlog.h> <QtCore/QObject> <QtCore/QString>)
set(MORVANE_TEST_PCH_HEADERS ${MORVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The first target asking for a header set builds it; later ones reuse its image.
function(morvane_pch target)
  if(NOT MORVANE_PCH)
    return()
  endif()
  string(MD5 _key "${ARGN}")
  get_property(_owner GLOBAL PROPERTY MORVANE_PCH_OWNER_${_key})
  if(_owner)
    target_precompile_headers(${target} REUSE_FROM ${_owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY MORVANE_PCH_OWNER_${_key} ${target})
  endif()
endfunction()

# One library per source folder; every .cpp in the folder (not below it) belongs to it.
function(morvane_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB _hdrs CONFIGURE_DEPENDS ${dir}/*.h)
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  morvane_warnings(${name})
  morvane_pch(${name} ${MORVANE_PCH_HEADERS})
endfunction()

# One test executable per test folder, one CTest entry per test case group.
# Files listed in MORVANE_SUITE_SKIP belong to a library of their own; cases
# left out by MORVANE_SUITE_FILTER (a negative gtest filter) get no entry of
# their own here, since they run only as an entry made beside the suite.
function(morvane_test_suite name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(MORVANE_SUITE_SKIP)
    list(REMOVE_ITEM _srcs ${MORVANE_SUITE_SKIP})
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  morvane_warnings(${name})
  morvane_pch(${name} ${MORVANE_TEST_PCH_HEADERS})
  target_link_libraries(${name} PRIVATE morvane_test_support GTest::gmock GTest::gtest ${ARGN})
  # Listed when CTest runs, so a build never waits on starting sanitised binaries.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${MORVANE_SUITE_FILTER}"
    PROPERTIES LABELS "${name}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${MORVANE_SUITE_PROPERTIES})
endfunction()
