# Warnings for project code only; third-party headers come in as SYSTEM.
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(MORVANE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One library per source folder; every .cpp in the folder (not below it) belongs to it.
function(morvane_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB _hdrs CONFIGURE_DEPENDS ${dir}/*.h)
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  morvane_warnings(${name})
endfunction()

# One test executable per test folder, one CTest entry per test case group.
function(morvane_test_suite name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  morvane_warnings(${name})
  target_link_libraries(${name} PRIVATE morvane_test_support GTest::gmock GTest::gtest ${ARGN})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
