# The include check (include_cycles.cmake) on small driver trees written
# here: each case is a tree, the allowance, whether the check passes and
# the texts its report must hold.
#
#   cmake -DCHECK=<include_cycles.cmake> -DWORK=<scratch folder> -P include_cycles_test.cmake
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED CHECK OR NOT DEFINED WORK)
  message(FATAL_ERROR "include_cycles_test: CHECK and WORK must be given")
endif()

set(failures "")

# run_case(NAME PASS|FAIL ALLOW <allowance> FILES <path> <include,...> ... EXPECT <text>...)
# A file's includes are written one per line; "-" writes a file with none.
function(run_case name outcome)
  cmake_parse_arguments(C "" "ALLOW" "FILES;EXPECT" ${ARGN})
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  list(LENGTH C_FILES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR k "${i} + 1")
    list(GET C_FILES ${i} path)
    list(GET C_FILES ${k} incs)
    set(text "// ${path}\n")
    if(NOT incs STREQUAL "-")
      string(REPLACE "," ";" incs "${incs}")
      foreach(inc IN LISTS incs)
        string(APPEND text "#include \"${inc}\"\n")
      endforeach()
    endif()
    string(APPEND text "#include <vector>\n")
    file(WRITE "${root}/${path}" "${text}")
  endforeach()
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DDRIVER_DIR=${root}" "-DALLOW=${C_ALLOW}" -P "${CHECK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(APPEND out "${err}")
  # The report wraps long lines; compare with the white space run together.
  string(REGEX REPLACE "[ \t\n]+" " " flat "${out}")
  set(why "")
  if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
    set(why "expected to pass, failed")
  elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
    set(why "expected to fail, passed")
  endif()
  foreach(e IN LISTS C_EXPECT)
    string(FIND "${flat}" "${e}" at)
    if(at EQUAL -1)
      string(APPEND why " missing: ${e};")
    endif()
  endforeach()
  if(why)
    set(failures "${failures}\n${name}: ${why}\n${out}" PARENT_SCOPE)
  endif()
endfunction()

# Folders that include one way only, a nested folder and a relative include
# inside one folder.
run_case(layered PASS
  FILES driver.h "driver/table/handler.h,driver/config/model.h"
        table/handler.h "driver/config/model.h,request.h,driver/table/sub/tap.h"
        table/request.h "common/json.h"
        table/sub/tap.h "driver/table/request.h"
        config/model.h -
  EXPECT "no folders include each other")

run_case(two_way FAIL
  FILES config/settings.h "driver/console/console.h"
        console/console.h "driver/table/model_handler.h"
        console/lint.cpp "driver/config/model.h"
        table/model_handler.h -
        config/model.h -
  EXPECT "config/ and console/ include each other:"
         "src/driver/config/settings.h includes \"driver/console/console.h\""
         "src/driver/console/lint.cpp includes \"driver/config/model.h\"")

run_case(driver_root FAIL
  FILES driver.h "driver/config/model.h"
        text.h -
        config/model.cpp "driver/text.h"
        config/model.h -
  EXPECT "the driver root and config/ include each other:"
         "src/driver/config/model.cpp includes \"driver/text.h\""
         "src/driver/driver.h includes \"driver/config/model.h\"")

run_case(relative_path FAIL
  FILES table/handler.cpp "../command/runner.h"
        command/runner.h "driver/table/context.h"
        table/context.h -
  EXPECT "command/ and table/ include each other:"
         "src/driver/table/handler.cpp includes \"../command/runner.h\"")

run_case(three_folders FAIL
  FILES command/runner.h "driver/config/devices.h"
        config/devices.h "driver/table/options.h"
        table/options.h "driver/command/client.h"
        command/client.h -
  EXPECT "3 folders include each other round a loop: command/ -> config/ -> table/ -> command/:"
         "src/driver/command/runner.h includes \"driver/config/devices.h\""
         "src/driver/config/devices.h includes \"driver/table/options.h\""
         "src/driver/table/options.h includes \"driver/command/client.h\"")

run_case(allowed_line PASS
  ALLOW "command/sender.cpp=driver/table/request.h"
  FILES command/sender.cpp "driver/table/request.h"
        table/handler.h "driver/command/sender.h"
        table/request.h -
        command/sender.h -
  EXPECT "no folders include each other")

run_case(stale_allowance FAIL
  ALLOW "command/sender.cpp=driver/table/request.h"
  FILES command/sender.cpp -
        table/handler.h "driver/command/sender.h"
        command/sender.h -
  EXPECT "allowed include no longer exists, remove it from the allowance: command/sender.cpp=driver/table/request.h")

if(failures)
  message(FATAL_ERROR "include check cases failed:${failures}")
endif()
message(STATUS "include_cycles_test: every case gave its outcome and report")
