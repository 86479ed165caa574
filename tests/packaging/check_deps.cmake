cmake_minimum_required(VERSION 3.20)
# Lists a plug-in file's needed libraries, exported symbols and undefined
# dynamic symbols (with their versions, since the box's C library must have
# each; "weak" where the file loads without it) and compares them with the EXPECTED list; with UPDATE=ON writes the
# list instead. The box provides only the firmware's libtap and the C
# library, so nothing else may appear among the libraries.
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d -W ${TAP} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d failed on ${TAP}")
endif()
execute_process(COMMAND ${READELF} --dyn-syms -W ${TAP} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms failed on ${TAP}")
endif()

set(found "")
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" libs "${dynamic}")
foreach(l IN LISTS libs)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "needed \\1" l "${l}")
  list(APPEND found "${l}")
endforeach()
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9]+ +[A-Z_]+ +GLOBAL +[A-Z_]+ +UND +([^ ]+)")
    list(APPEND found "undefined ${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9]+ +[A-Z_]+ +WEAK +[A-Z_]+ +UND +([^ ]+)")
    list(APPEND found "undefined weak ${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK) +DEFAULT +[0-9A-Z]+ +([^ ]+)")
    list(APPEND found "exports ${CMAKE_MATCH_2}")
  endif()
endforeach()
list(REMOVE_DUPLICATES found)
list(SORT found)

foreach(entry IN LISTS found)
  if(entry MATCHES "^needed " AND NOT entry MATCHES "^needed (libtap\\.so\\.1|libc\\.so\\.6|libm\\.so\\.6)$")
    message(FATAL_ERROR "${TAP}: the box has no ${entry}")
  endif()
endforeach()

# A box's firmware may lack any of its internals (FW_*): the file refers to
# them weakly, so that the loader never refuses it for a missing one.
foreach(entry IN LISTS found)
  if(entry MATCHES "^undefined FW_")
    message(FATAL_ERROR "${TAP}: needs a firmware internal that a box may lack: ${entry}")
  endif()
endforeach()

# The firmware calls the entry points and reads the header; nothing else of
# a plug-in may be visible to the box or to other plug-ins.
foreach(entry IN LISTS found)
  if(entry MATCHES "^exports " AND NOT entry MATCHES "^exports (TAP_Main|TAP_EventHandler|__tap_header)$")
    message(FATAL_ERROR "${TAP}: exports more than its entry points: ${entry}")
  endif()
endforeach()

string(REPLACE ";" "\n" text "${found}")
if(UPDATE)
  file(WRITE ${EXPECTED} "${text}\n")
  message(STATUS "wrote ${EXPECTED}")
  return()
endif()
if(NOT EXISTS ${EXPECTED})
  message(FATAL_ERROR "no dependency list ${EXPECTED}; make it with -DUPDATE=ON and review it")
endif()
file(STRINGS ${EXPECTED} expected)
set(added ${found})
list(REMOVE_ITEM added ${expected})
set(removed ${expected})
list(REMOVE_ITEM removed ${found})
if(added OR removed)
  string(REPLACE ";" "\n  " added "${added}")
  string(REPLACE ";" "\n  " removed "${removed}")
  message(FATAL_ERROR "${TAP}: load-time dependencies changed\nnew:\n  ${added}\ngone:\n  ${removed}")
endif()
message(STATUS "${TAP}: ${text}")
