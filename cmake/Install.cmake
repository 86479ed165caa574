# Install layout: the box's disk as the plug-ins expect it, ready to copy
# onto the recorder's hard disk (cmake --install BUILD --prefix DISK):
#   ProgramFiles/Auto Start/VornServer.tap, VornClient.tap
#   ProgramFiles/Settings/VornServer/  VornServer.ini (defaults), example service scripts
#   ProgramFiles/Settings/VornClient/  VornClient.ini (defaults), example client scripts
# The plug-in files are the box builds (kit/fw_box.cpp): they need no
# firmware call beyond the TAP interface. The tests run the emulated builds.
vorn_add_box_plugin(VornServer)
vorn_add_box_plugin(VornClient)
install(TARGETS VornServerBox VornClientBox LIBRARY DESTINATION "ProgramFiles/Auto Start")
install(FILES examples/server/VornServer.ini
        examples/server/sftp.control examples/server/sftp.shutdown
        examples/server/web.control examples/server/web.shutdown
        examples/server/nfs.control examples/server/nfs.shutdown
        examples/server/cifs.control examples/server/cifs.shutdown
        DESTINATION ProgramFiles/Settings/VornServer)
install(FILES examples/client/VornClient.ini DESTINATION ProgramFiles/Settings/VornClient)
install(PROGRAMS examples/client/sftp examples/client/http examples/client/nfs examples/client/cifs
        DESTINATION ProgramFiles/Settings/VornClient)
