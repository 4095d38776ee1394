# zov_module(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# One module per folder: include/ holds its public headers, src/*.cpp becomes the
# static library zov_<name> (an interface library while src/ is empty), and
# tests/*.cpp becomes the test program <name>_tests, registered with CTest.
function(zov_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(lib zov_${M_NAME})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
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
    gtest_discover_tests(${M_NAME}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
