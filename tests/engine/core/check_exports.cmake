# Fails unless the dynamic symbol table of LIBRARY defines exactly the names
# listed as global in VERSION_SCRIPT, and those are 59.
# Usage: cmake -DLIBRARY=<so> -DVERSION_SCRIPT=<map> -P check_exports.cmake
execute_process(COMMAND nm -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

set(defined "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()

file(READ "${VERSION_SCRIPT}" script)
string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" globals "${script}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${globals}")

list(LENGTH expected count)
if(NOT count EQUAL 59)
  message(FATAL_ERROR "version script lists ${count} exports, not 59")
endif()
list(SORT defined)
list(SORT expected)
set(extra ${defined})
list(REMOVE_ITEM extra ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${defined})
if(extra OR missing)
  message(FATAL_ERROR "exported but not listed: ${extra}\nlisted but not exported: ${missing}")
endif()
message(STATUS "exactly the 59 exports are defined")
