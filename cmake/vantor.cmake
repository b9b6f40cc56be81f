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

# vantor_use_jemalloc(TARGET)
# Links an executable with jemalloc when VANTOR_JEMALLOC is on (and no
# sanitizer is), so its malloc replaces glibc's for the whole process,
# libnode included. --no-as-needed keeps the library even though nothing
# names one of its symbols directly.
function(vantor_use_jemalloc target)
  if(TARGET PkgConfig::JEMALLOC)
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed PkgConfig::JEMALLOC -Wl,--pop-state)
  endif()
endfunction()
