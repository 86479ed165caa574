# vorn_add_plugin(NAME SOURCES...): builds NAME.tap, a plug-in file as the
# box loads it. It links against the firmware's libtap; the kit and the common
# foundation are compiled in. Only the two entry points and the header are
# exported, so that two plug-ins with the same global names load side by side.
# The same file runs in the emulator and on a box: the kit refers to the
# firmware's internals weakly (kit/fw_seam.cpp), so --no-undefined holds and
# a firmware without them still loads it. NAME's version text (VORN_VERSION)
# is its line "NAME VERSION" of the tree's VERSION file (the test plug-ins
# have none), whose first line is the release's version (scripts/package.sh).
set(VORN_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin.exports)

function(vorn_add_plugin name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".tap" OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/taps
    # The firmware has libtap loaded before any plug-in: no run path.
    SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  target_link_libraries(${name} PRIVATE vorn_common vorn_kit tap)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${VORN_PLUGIN_EXPORTS} -Wl,-Bsymbolic -Wl,--no-undefined)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${VORN_PLUGIN_EXPORTS})
  vorn_plugin_version(${name} ${name})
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
