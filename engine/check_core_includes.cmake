# Fails when a source file of a layer below the core includes a header from
# engine/core. The subsystems report through engine/report; the core (the
# exports and the engine object) sits on top and uses them, never the other
# way round.
#   cmake -DENGINE_DIR=<engine folder> -DSOURCES=<file|file|...> -P check_core_includes.cmake
string(REPLACE "|" ";" sources "${SOURCES}")
set(offenders "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](\\.\\./)*core/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH shown "${ENGINE_DIR}" "${source}")
    string(STRIP "${line}" line)
    string(APPEND offenders "\n  engine/${shown}: ${line}")
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "Layers below engine/core must not include from it:${offenders}")
endif()
