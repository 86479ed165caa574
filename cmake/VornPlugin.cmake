# vorn_add_plugin(NAME SOURCES...): builds NAME.tap, a plug-in file as the
# box loads it. It links against the firmware's libtap; the kit and the common
# foundation are compiled in. Only the two entry points and the header are
# exported, so that two plug-ins with the same global names load side by side.
# The same file runs in the emulator and on a box: the kit refers to the
# firmware's internals weakly (kit/fw_seam.cpp), so --no-undefined holds and
# a firmware without them still loads it. NAME's version text (VORN_VERSION)
# is its line "NAME VERSION" of the tree's VERSION file (the test plug-ins
# have none), whose first line is the release's version (scripts/package.sh).
#
# The file is the same for the same commit, wherever the tree lies and
# whenever it is built, and it is the one file that is tested and shipped:
# - the code compiled into it names the tree's files below one fixed folder,
#   VORN_SOURCE_ROOT (/usr/src/vorn/common/logging.cpp, /usr/src/vorn/build
#   for the build folder), in __FILE__ and in the debug information alike,
#   never by the build machine's paths; gdb takes the checkout for it with
#   "set substitute-path /usr/src/vorn TREE";
# - the header's build date (VORN_BUILD_DATE) is the last commit's time,
#   written at every build by BuildDate.cmake, which also leaves that time
#   in BUILD/source-date-epoch for the archive's entries;
# - after the link the file is stripped in place: its debug information goes
#   to NAME.debug beside it (the VORN_DEBUG_FILE property), which the file
#   names in .gnu_debuglink and matches by build id, so gdb and the
#   sanitizers' symbolizer find it there.
set(VORN_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin.exports)
set(VORN_SPLIT_DEBUG_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/SplitDebug.cmake)
set(VORN_BUILD_DATE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/BuildDate.cmake)
set(VORN_BUILD_DATE_HEADER ${CMAKE_BINARY_DIR}/vorn_build_date.h)
set(VORN_SOURCE_DATE_EPOCH ${CMAKE_BINARY_DIR}/source-date-epoch)
# The static libraries compiled into every plug-in file.
set(VORN_PLUGIN_PARTS vorn_common vorn_kit)

set(VORN_SOURCE_ROOT /usr/src/vorn)   # where the compiled code says the tree is

# vorn_fixed_source_paths(TARGET): TARGET's objects name the tree's files
# below VORN_SOURCE_ROOT. Absolute names, so that tools which join a file
# name to its compile folder (addr2line, the sanitizers) show one path. For
# a build folder inside the tree the later, longer map is the one applied.
function(vorn_fixed_source_paths target)
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=${VORN_SOURCE_ROOT}
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=${VORN_SOURCE_ROOT}/build)
endfunction()

function(vorn_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  set(taps ${CMAKE_BINARY_DIR}/taps)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".tap" OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${taps}
    VORN_DEBUG_FILE ${taps}/${name}.debug
    # The firmware has libtap loaded before any plug-in: no run path.
    SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  target_link_libraries(${name} PRIVATE vorn_common vorn_kit tap)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${VORN_PLUGIN_EXPORTS} -Wl,-Bsymbolic -Wl,--no-undefined
    -Wl,--build-id=sha1)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${VORN_PLUGIN_EXPORTS})
  vorn_plugin_version(${name} ${name})
  foreach(part ${name} ${VORN_PLUGIN_PARTS})
    vorn_fixed_source_paths(${part})
  endforeach()

  if(NOT TARGET vorn_build_date)
    add_custom_target(vorn_build_date
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DHEADER=${VORN_BUILD_DATE_HEADER}
              -DEPOCH=${VORN_SOURCE_DATE_EPOCH} -P ${VORN_BUILD_DATE_SCRIPT}
      BYPRODUCTS ${VORN_BUILD_DATE_HEADER} ${VORN_SOURCE_DATE_EPOCH}
      VERBATIM)
  endif()
  add_dependencies(${name} vorn_build_date)
  target_compile_options(${name} PRIVATE -include ${VORN_BUILD_DATE_HEADER})

  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DTAP=$<TARGET_FILE:${name}>
            -DDEBUG=${taps}/${name}.debug -P ${VORN_SPLIT_DEBUG_SCRIPT}
    VERBATIM)
endfunction()

# vorn_plugin_version(TARGET NAME): TARGET's sources see NAME's version text
# as VORN_VERSION when the VERSION file has a line for NAME.
function(vorn_plugin_version target name)
  file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION line REGEX "^${name} ")
  if(line MATCHES "^${name} ([^ ]+)$")
    target_compile_definitions(${target} PRIVATE VORN_VERSION="${CMAKE_MATCH_1}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)
endfunction()
