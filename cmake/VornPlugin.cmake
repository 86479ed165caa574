# vorn_add_plugin(NAME SOURCES...): builds NAME.tap, a plug-in file as the
# box loads it. It links against the firmware's libtap; the kit and the common
# foundation are compiled in. Only the two entry points and the header are
# exported, so that two plug-ins with the same global names load side by side.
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
endfunction()

# vorn_add_box_plugin(NAME): the build of NAME.tap for a real box, as
# ${NAME}Box in ${CMAKE_BINARY_DIR}/taps-box: the same sources, settings and
# libraries as NAME, but the kit's firmware seam for the box (kit/fw_box.cpp),
# so that the file imports only TAP calls and the C library. Every
# TAP_Hdd_ChangeDir call passes that seam, which keeps the current folder.
# Call it after NAME's sources and settings are complete.
function(vorn_add_box_plugin name)
  get_target_property(dir ${name} SOURCE_DIR)
  get_target_property(sources ${name} SOURCES)
  set(absolute)
  foreach(source IN LISTS sources)
    if(IS_ABSOLUTE "${source}")
      list(APPEND absolute "${source}")
    else()
      list(APPEND absolute "${dir}/${source}")
    endif()
  endforeach()
  set(box ${name}Box)
  add_library(${box} MODULE ${absolute} $<TARGET_OBJECTS:vorn_kit_fw_box>)
  set_target_properties(${box} PROPERTIES
    PREFIX "" SUFFIX ".tap" OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/taps-box
    SKIP_BUILD_RPATH ON INSTALL_RPATH "")
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${name} ${property})
    if(value)
      set_property(TARGET ${box} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(libraries ${name} LINK_LIBRARIES)
  target_link_libraries(${box} PRIVATE ${libraries})
  target_link_options(${box} PRIVATE
    -Wl,--version-script=${VORN_PLUGIN_EXPORTS} -Wl,-Bsymbolic -Wl,--no-undefined
    -Wl,--wrap=TAP_Hdd_ChangeDir)
  set_property(TARGET ${box} APPEND PROPERTY LINK_DEPENDS ${VORN_PLUGIN_EXPORTS})
endfunction()
