cmake_minimum_required(VERSION 3.20)
# Installs the build into a fresh DISK folder and checks that it holds what
# a box needs: both plug-in files with their headers, the settings folders
# with INI files of the defaults and the example scripts, and that the
# plug-in files are the very files the tests load (TESTED, the build's taps
# folder), byte for byte.
file(REMOVE_RECURSE ${DISK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${DISK} --strip
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
set(expected
  "ProgramFiles/Auto Start/VornClient.tap"
  "ProgramFiles/Auto Start/VornServer.tap"
  "ProgramFiles/Settings/VornClient/VornClient.ini"
  "ProgramFiles/Settings/VornClient/cifs"
  "ProgramFiles/Settings/VornClient/http"
  "ProgramFiles/Settings/VornClient/nfs"
  "ProgramFiles/Settings/VornClient/sftp"
  "ProgramFiles/Settings/VornServer/VornServer.ini"
  "ProgramFiles/Settings/VornServer/cifs.control"
  "ProgramFiles/Settings/VornServer/cifs.shutdown"
  "ProgramFiles/Settings/VornServer/nfs.control"
  "ProgramFiles/Settings/VornServer/nfs.shutdown"
  "ProgramFiles/Settings/VornServer/sftp.control"
  "ProgramFiles/Settings/VornServer/sftp.shutdown"
  "ProgramFiles/Settings/VornServer/web.control"
  "ProgramFiles/Settings/VornServer/web.shutdown")
file(GLOB_RECURSE found RELATIVE ${DISK} ${DISK}/*)
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "install layout:\n  ${found}\nexpected:\n  ${expected}")
endif()
foreach(tap VornClient VornServer)
  file(READ "${DISK}/ProgramFiles/Auto Start/${tap}.tap" bytes LIMIT 4 HEX)
  if(NOT bytes STREQUAL "7f454c46")
    message(FATAL_ERROR "${tap}.tap is not an ELF file")
  endif()
  file(SHA256 "${DISK}/ProgramFiles/Auto Start/${tap}.tap" installed)
  file(SHA256 "${TESTED}/${tap}.tap" tested)
  if(NOT installed STREQUAL tested)
    message(FATAL_ERROR "the installed ${tap}.tap is not the tested ${TESTED}/${tap}.tap")
  endif()
  file(STRINGS "${DISK}/ProgramFiles/Auto Start/${tap}.tap" names REGEX "^TFAPMIPS")
  if(NOT names)
    message(FATAL_ERROR "${tap}.tap has no plug-in header")
  endif()
endforeach()
function(expect_ini file text)
  file(READ ${DISK}/ProgramFiles/Settings/${file} got HEX)
  string(HEX "${text}" want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${file} does not hold the defaults")
  endif()
endfunction()
expect_ini(VornServer/VornServer.ini
  "broadcastport=54492\r\nbroadcastfrequency=3\r\nserverport=54492\r\nlogginglevel=0\r\n")
expect_ini(VornClient/VornClient.ini "servertimeout=10\r\nremoteborderwidth=10\r\nlogginglevel=1\r\n")
