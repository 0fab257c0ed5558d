# The client's built-in settings: the receiver it sends to and the file it
# uploads. They are chosen when the build is configured, never read by the
# program, so each site builds its own client; a value that the client could
# not use stops the configure with the reason.

# upload_check_client_settings(ADDRESS PORT NAME): fails the configure when
# ADDRESS is not a dotted IPv4 address, PORT not 1-65535, or NAME not a plain
# file name that fits the request's name field.
function(upload_check_client_settings address port name)
  # inet_addr reads a leading zero as octal (010 is 8), so a part is
  # written without one; four parts, since inet_addr also takes fewer.
  set(part "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  if(NOT address MATCHES "^${part}\\.${part}\\.${part}\\.${part}$")
    message(FATAL_ERROR "UPLOAD_RECEIVER_ADDRESS \"${address}\" is not an IPv4 address in dotted "
                        "decimal (four parts 0-255, no leading zeros, e.g. 192.168.1.10)")
  endif()
  if(address STREQUAL "0.0.0.0" OR address STREQUAL "255.255.255.255")
    message(FATAL_ERROR "UPLOAD_RECEIVER_ADDRESS \"${address}\" names no single receiver")
  endif()
  if(NOT port MATCHES "^[1-9][0-9]*$" OR port GREATER 65535)
    message(FATAL_ERROR "UPLOAD_RECEIVER_PORT \"${port}\" is not a port number 1-65535")
  endif()
  # The name is the local file and the name sent: printable ASCII, since the
  # Windows build stores its texts as code page 949 and the Linux build as
  # UTF-8, so other characters would reach the receiver as two names; none
  # of the characters Windows refuses in a file name; at most 254 bytes, so
  # that its NUL fits the 256-byte field with room to spare as the client's
  # buffer has it.
  string(LENGTH "${name}" length)
  if(length EQUAL 0 OR length GREATER 254)
    message(FATAL_ERROR "UPLOAD_FILE_NAME \"${name}\" must be 1 to 254 characters long")
  endif()
  if(NOT name MATCHES "^[ -~]+$")
    message(FATAL_ERROR "UPLOAD_FILE_NAME \"${name}\" may hold only printable ASCII characters")
  endif()
  if(name MATCHES "[/\\\\]")
    message(FATAL_ERROR "UPLOAD_FILE_NAME \"${name}\" must be a plain file name, without a path separator")
  endif()
  if(name MATCHES "[:*?\"<>|]")
    message(FATAL_ERROR "UPLOAD_FILE_NAME \"${name}\" holds a character Windows refuses in a file name (: * ? \" < > |)")
  endif()
  if(name STREQUAL "." OR name STREQUAL ".." OR name MATCHES "[ .]$" OR name MATCHES "^ ")
    message(FATAL_ERROR "UPLOAD_FILE_NAME \"${name}\" must not be . or .., nor begin with a blank "
                        "or end with a blank or a dot (Windows drops those)")
  endif()
endfunction()

# upload_client_settings_header(DIR ADDRESS PORT NAME DISTINCT): writes
# DIR/client_site.h, the header of the built-in settings that the client's
# main takes, after checking the values; DISTINCT (a CMake boolean) chooses
# the scheme of exit statuses in which every outcome has its own.
function(upload_client_settings_header dir address port name distinct)
  upload_check_client_settings("${address}" "${port}" "${name}")
  set(UPLOAD_SITE_ADDRESS "${address}")
  set(UPLOAD_SITE_PORT "${port}")
  set(UPLOAD_SITE_FILE_NAME "${name}")
  if(distinct)
    set(UPLOAD_SITE_DISTINCT_STATUSES true)
  else()
    set(UPLOAD_SITE_DISTINCT_STATUSES false)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/client_site.h.in ${dir}/client_site.h @ONLY)
endfunction()
