# The zip an administrator copies to a room of PCs: uploader.exe, built for
# this configure's receiver, and README.txt for the administrator, with
# Windows line ends. Its name carries the receiver, so that zips for two
# sites are not mixed up. Made by the build's package target (cpack).
install(TARGETS uploader RUNTIME DESTINATION .)
configure_file(${PROJECT_SOURCE_DIR}/client/README.txt.in ${PROJECT_BINARY_DIR}/package/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/package/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME udp-upload-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME
    "udp-upload-client-${PROJECT_VERSION}-win32-${UPLOAD_RECEIVER_ADDRESS}-${UPLOAD_RECEIVER_PORT}")
include(CPack)
