# vantor_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [TSAN] [NO_ASAN] [EPOLL]
#                 [PARTS part1 filter1 part2 filter2 ...])
# One test binary is one CTest test: fixtures that start a server once per
# binary (RabbitMQ, etcd) keep it for all the cases of that binary.
# With PARTS the binary runs as one CTest test per part instead, NAME.part
# running the cases its GoogleTest filter selects (the text before the dot
# names the binary's target), so that ctest -j overlaps
# slow cases that would otherwise run one after another. The last filter is
# usually the negation of the others ("-A.*:B.*"), so that every case runs
# in exactly one part.
# The sanitizer stages of scripts/test.sh run the tests by label: every test
# is labelled `asan` (AddressSanitizer and UndefinedBehaviorSanitizer) unless
# it says NO_ASAN, and the ones that drive threads against each other say
# TSAN (ThreadSanitizer).
# EPOLL runs each test once more as NAME.epoll (NAME.part.epoll) in a process
# where the kernel refuses io_uring, so the listener's epoll backend and its
# fall-back are tested as well as the io_uring one.
function(vantor_add_test name)
  cmake_parse_arguments(T "TSAN;NO_ASAN;EPOLL" "TIMEOUT" "SOURCES;LIBS;PARTS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(tests)
  if(T_EPOLL)
    # Built with the test, so that a build of the test binaries alone (the
    # sanitizer stages) can run its .epoll form too.
    add_dependencies(${name} without_io_uring)
  endif()
  if(T_PARTS)
    list(LENGTH T_PARTS n)
    math(EXPR odd "${n} % 2")
    if(odd)
      message(FATAL_ERROR "${name}: PARTS takes pairs of a name and a filter")
    endif()
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR f "${i} + 1")
      list(GET T_PARTS ${i} part)
      list(GET T_PARTS ${f} filter)
      add_test(NAME ${name}.${part} COMMAND ${name} --gtest_filter=${filter})
      list(APPEND tests ${name}.${part})
      if(T_EPOLL)
        add_test(NAME ${name}.${part}.epoll
          COMMAND without_io_uring $<TARGET_FILE:${name}> --gtest_filter=${filter})
        list(APPEND tests ${name}.${part}.epoll)
      endif()
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
    if(T_EPOLL)
      add_test(NAME ${name}.epoll COMMAND without_io_uring $<TARGET_FILE:${name}>)
      list(APPEND tests ${name}.epoll)
    endif()
  endif()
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
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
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

# vantor_npm_ci(SRC_DIR WORK_DIR STAMP_VAR COMMENT)
# Installs the npm packages of SRC_DIR's package.json and package-lock.json
# into WORK_DIR/node_modules at build time (npm ci), again only when either
# file changes; sets STAMP_VAR to the file that stands for the installation,
# for the commands that use the packages to depend on.
function(vantor_npm_ci src work stamp_var comment)
  find_program(VANTOR_NPM npm REQUIRED)
  set(stamp "${work}/node_modules/.package-lock.json")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${work}"
    COMMAND ${CMAKE_COMMAND} -E copy "${src}/package.json" "${src}/package-lock.json" "${work}/"
    COMMAND ${CMAKE_COMMAND} -E chdir "${work}" ${VANTOR_NPM} ci --no-audit --no-fund --loglevel=error
    DEPENDS "${src}/package.json" "${src}/package-lock.json"
    COMMENT "${comment}"
    VERBATIM)
  set(${stamp_var} "${stamp}" PARENT_SCOPE)
endfunction()
