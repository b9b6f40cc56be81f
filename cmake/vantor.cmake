# vantor_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [TSAN] [NO_ASAN])
# One test binary is one CTest test: fixtures that start a server once per
# binary (RabbitMQ, etcd) keep it for all the cases of that binary.
# The sanitizer stages of scripts/test.sh run the tests by label: every test
# is labelled `asan` (AddressSanitizer and UndefinedBehaviorSanitizer) unless
# it says NO_ASAN, and the ones that drive threads against each other say
# TSAN (ThreadSanitizer).
function(vantor_add_test name)
  cmake_parse_arguments(T "TSAN;NO_ASAN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels)
  if(NOT T_NO_ASAN)
    list(APPEND labels asan)
  endif()
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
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
