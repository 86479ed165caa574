# Install layout: the box's disk as the plug-ins expect it, ready to copy
# onto the recorder's hard disk (cmake --install BUILD --prefix DISK):
#   ProgramFiles/Auto Start/VornServer.tap, VornClient.tap
#   ProgramFiles/Settings/VornServer/  VornServer.ini (defaults), example service scripts
#   ProgramFiles/Settings/VornClient/  VornClient.ini (defaults), example client scripts
# The plug-in files are installed byte for byte as the tests run them
# (PROGRAMS, which --strip leaves alone): one file each, for the box and the
# emulator alike, stripped by the build itself (cmake/VornPlugin.cmake).
# Their debug information is the component "debug", which only
# --component debug installs: ProgramFiles/Auto Start/NAME.debug, beside
# where each plug-in file goes, so that gdb finds it through the file's
# debug link.
install(PROGRAMS $<TARGET_FILE:VornServer> $<TARGET_FILE:VornClient> DESTINATION "ProgramFiles/Auto Start")
install(FILES $<TARGET_PROPERTY:VornServer,VORN_DEBUG_FILE> $<TARGET_PROPERTY:VornClient,VORN_DEBUG_FILE>
        DESTINATION "ProgramFiles/Auto Start" COMPONENT debug EXCLUDE_FROM_ALL)
install(FILES examples/server/VornServer.ini
        examples/server/sftp.control examples/server/sftp.shutdown
        examples/server/web.control examples/server/web.shutdown
        examples/server/nfs.control examples/server/nfs.shutdown
        examples/server/cifs.control examples/server/cifs.shutdown
        DESTINATION ProgramFiles/Settings/VornServer)
install(FILES examples/client/VornClient.ini DESTINATION ProgramFiles/Settings/VornClient)
install(PROGRAMS examples/client/sftp examples/client/http examples/client/nfs examples/client/cifs
        DESTINATION ProgramFiles/Settings/VornClient)
