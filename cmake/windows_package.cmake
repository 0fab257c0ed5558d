# The zip an administrator copies to a room of PCs: uploader.exe, built for
# this configure's receiver; upload.cmd, which runs it unattended with a log
# and one result line; and README.txt for the administrator. Its name
# carries the receiver, so that zips for two sites are not mixed up. Made by
# the build's package target (cpack).
#
# Both texts are read on Windows, so their lines end with CR LF. README.txt
# holds the Korean lines the program prints, and is UTF-8 with a byte-order
# mark, which Notepad on every Windows from XP on reads as UTF-8 whatever
# the PC's language; upload.cmd is ASCII, as cmd reads a batch file in the
# console's code page.
set(UPLOAD_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)

# upload_configure_for_windows(TEMPLATE OUTPUT [BOM]): TEMPLATE's @VARIABLES@
# filled in, written to OUTPUT with CR LF line ends, after a UTF-8
# byte-order mark with BOM.
function(upload_configure_for_windows template output)
  file(READ ${template} text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  set(mark "")
  if(ARGV2 STREQUAL "BOM")
    string(ASCII 239 187 191 mark)
  endif()
  # Written only when it changed, so that the package is not made anew for
  # every configure.
  set(new "${mark}${text}")
  if(EXISTS ${output})
    file(READ ${output} old)
  endif()
  if(NOT old STREQUAL new)
    file(WRITE ${output} "${new}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
endfunction()

# upload_package_texts(DIR): README.txt and upload.cmd in DIR, for the
# status scheme UPLOAD_DISTINCT_STATUSES names in the caller's scope.
function(upload_package_texts dir)
  upload_status_texts()
  upload_configure_for_windows(${PROJECT_SOURCE_DIR}/client/README.txt.in ${dir}/README.txt BOM)
  upload_configure_for_windows(${PROJECT_SOURCE_DIR}/client/upload.cmd.in ${dir}/upload.cmd)
endfunction()

upload_package_texts(${UPLOAD_PACKAGE_DIR})
if(BUILD_TESTING)
  # The texts that would ship with the tests' uploader_distinct.exe, so
  # that the tests also read and run those of the other scheme.
  function(upload_distinct_package_texts)
    set(UPLOAD_DISTINCT_STATUSES ON)
    upload_package_texts(${PROJECT_BINARY_DIR}/package-distinct)
  endfunction()
  upload_distinct_package_texts()
endif()

install(TARGETS uploader RUNTIME DESTINATION .)
install(FILES ${UPLOAD_PACKAGE_DIR}/README.txt ${UPLOAD_PACKAGE_DIR}/upload.cmd DESTINATION .)

# Signing, for a site with a code-signing certificate: the package's copy of
# uploader.exe is signed as it is put into the zip, so that bin/uploader.exe
# stays the same bytes from build to build and can be compared with another
# build of the tree. The password is read from a file, never put on a
# command line.
set(UPLOAD_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file of the certificate and key that sign the package's uploader.exe (none: unsigned)")
set(UPLOAD_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File whose first line is the password of UPLOAD_SIGN_PKCS12")
set(UPLOAD_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp service for the signature, so that it outlives the certificate (none: not stamped)")
if(UPLOAD_SIGN_PKCS12)
  if(NOT UPLOAD_SIGN_PASSWORD_FILE)
    message(FATAL_ERROR "UPLOAD_SIGN_PKCS12 needs UPLOAD_SIGN_PASSWORD_FILE, the file of its password "
                        "(an empty file for a key without one)")
  endif()
  foreach(file IN ITEMS "${UPLOAD_SIGN_PKCS12}" "${UPLOAD_SIGN_PASSWORD_FILE}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "No file ${file} to sign the package with")
    endif()
  endforeach()
  find_program(UPLOAD_OSSLSIGNCODE osslsigncode)
  if(NOT UPLOAD_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing the package needs osslsigncode (apt-get install osslsigncode)")
  endif()
  # Run at install time, in the package's staging folder, after uploader.exe
  # was put there.
  install(CODE "
    set(IN \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/uploader.exe\")
    set(OUT \"\${IN}\")
    set(PKCS12 \"${UPLOAD_SIGN_PKCS12}\")
    set(PASSWORD_FILE \"${UPLOAD_SIGN_PASSWORD_FILE}\")
    set(TIMESTAMP_URL \"${UPLOAD_SIGN_TIMESTAMP_URL}\")
    set(OSSLSIGNCODE \"${UPLOAD_OSSLSIGNCODE}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/sign_exe.cmake\")")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME udp-upload-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME
    "udp-upload-client-${PROJECT_VERSION}-win32-${UPLOAD_RECEIVER_ADDRESS}-${UPLOAD_RECEIVER_PORT}")
include(CPack)
