cmake_minimum_required(VERSION 3.20)
# Splits a linked plug-in file in two, after its link:
#   cmake -DOBJCOPY=objcopy -DTAP=NAME.tap -DDEBUG=NAME.debug -P SplitDebug.cmake
# DEBUG gets the debug information (and the build id note, so that gdb
# takes it as the file's own); TAP is stripped of everything the loader
# does not read and names DEBUG in .gnu_debuglink (its file name and CRC).
# objcopy of binutils 2.40 for MIPS warns, for every debug file, that the
# build id note lies outside the (empty) first segment; gdb reads the file
# all the same, so that one warning is dropped and any other is shown.
function(run_objcopy)
  execute_process(COMMAND ${OBJCOPY} ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX REPLACE "[^\n]*section `\\.note\\.gnu\\.build-id' can't be allocated in segment 0\nLOAD:[^\n]*\n"
         "" err "${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJCOPY} ${ARGN}: ${err}")
  elseif(NOT err STREQUAL "")
    message(WARNING "${err}")
  endif()
endfunction()
run_objcopy(--only-keep-debug ${TAP} ${DEBUG})
run_objcopy(--strip-all --add-gnu-debuglink=${DEBUG} ${TAP})
