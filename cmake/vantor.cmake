# vantor_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
# One test binary is one CTest test: fixtures that start a server once per
# binary (RabbitMQ, etcd) keep it for all the cases of that binary.
function(vantor_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VANTOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VANTOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
