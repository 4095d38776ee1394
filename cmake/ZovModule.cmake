# zov_module(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One module per folder: include/ holds its public headers, src/*.cpp becomes the
# static library zov_<name> (an interface library while src/ is empty), and
# tests/*.cpp becomes the test program <name>_tests, registered with CTest.
#
# Every library and test program reuses one precompiled header (cmake/pch.hpp,
# cmake/pch_test.hpp): the standard library, Asio and fmt are parsed once per
# build instead of once per file.
set(ZOV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
if(NOT TARGET zov_pch)
  add_library(zov_pch STATIC ${ZOV_CMAKE_DIR}/pch.cpp)
  target_link_libraries(zov_pch PUBLIC zov_asio fmt::fmt)
  target_precompile_headers(zov_pch PRIVATE ${ZOV_CMAKE_DIR}/pch.hpp)
  add_library(zov_test_pch OBJECT ${ZOV_CMAKE_DIR}/pch_test.cpp)
  set_target_properties(zov_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(zov_test_pch PUBLIC zov_asio fmt::fmt GTest::gmock GTest::gtest)
  target_precompile_headers(zov_test_pch PRIVATE ${ZOV_CMAKE_DIR}/pch_test.hpp)
endif()

# Test programs (also outside modules) take the test precompiled header.
function(zov_use_test_pch target)
  target_link_libraries(${target} PRIVATE zov_asio fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM zov_test_pch)
endfunction()

function(zov_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(lib zov_${M_NAME})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS} zov_asio fmt::fmt)
    target_precompile_headers(${lib} REUSE_FROM zov_pch)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${M_NAME}_tests ${tests})
    target_include_directories(${M_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${M_NAME}_tests PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    zov_use_test_pch(${M_NAME}_tests)
    gtest_discover_tests(${M_NAME}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  endif()
endfunction()
