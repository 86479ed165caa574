cmake_minimum_required(VERSION 3.20)
# The date a plug-in file carries in its header: the time of the tree's
# last commit, so that one commit gives the same files whenever and
# wherever it is built. SOURCE_DATE_EPOCH in the environment (the usual
# name of reproducible builds) comes first; outside a git tree without it
# the date is the epoch's start, with a warning.
# Run at every build (cmake -DSOURCE=TREE -DHEADER=FILE -DEPOCH=FILE -P):
#   HEADER gets  #define VORN_BUILD_DATE "YYYY-MM-DD HH:MM:SS"  (UTC)
#   EPOCH gets   the seconds since 1970, for the archive's entry times
#                (scripts/package.sh)
# Each file is rewritten only when its text changes, so that a build of the
# same commit compiles nothing anew.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH '${epoch}' is not a number of seconds")
  endif()
else()
  execute_process(COMMAND git -C ${SOURCE} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(WARNING "no commit time of ${SOURCE} (git: ${rc} ${why}) and no SOURCE_DATE_EPOCH: "
                    "the plug-ins' build date is 1970-01-01")
    set(epoch 0)
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S" UTC)

function(write_if_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()
write_if_changed(${HEADER} "#define VORN_BUILD_DATE \"${date}\"\n")
write_if_changed(${EPOCH} "${epoch}\n")
