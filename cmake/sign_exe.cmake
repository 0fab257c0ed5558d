# Signs a Windows program with Authenticode (SHA-256) by osslsigncode, as
# the package step does with a site's code-signing certificate:
#
#   cmake -DIN=uploader.exe -DOUT=signed.exe -DPKCS12=site.p12
#         -DPASSWORD_FILE=site.pass [-DTIMESTAMP_URL=http://...]
#         [-DOSSLSIGNCODE=/usr/bin/osslsigncode] -P sign_exe.cmake
#
# OUT may be IN: the signed program replaces it only once signing has
# succeeded. The key's password is read from PASSWORD_FILE by osslsigncode
# itself, never passed on a command line, where any user could list it.
# TIMESTAMP_URL names an RFC 3161 time-stamp service, so that the signature
# stays valid after the certificate expires.
foreach(var IN ITEMS IN OUT PKCS12 PASSWORD_FILE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "sign_exe.cmake needs -D${var}=...")
  endif()
endforeach()
foreach(file IN ITEMS "${IN}" "${PKCS12}" "${PASSWORD_FILE}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "sign_exe.cmake: no file ${file}")
  endif()
endforeach()
if(NOT OSSLSIGNCODE)
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "sign_exe.cmake: no osslsigncode (apt-get install osslsigncode)")
  endif()
endif()

set(args sign -pkcs12 "${PKCS12}" -readpass "${PASSWORD_FILE}" -h sha256 -n "udp-upload client")
if(TIMESTAMP_URL)
  list(APPEND args -ts "${TIMESTAMP_URL}")
endif()
set(partial "${OUT}.signing")
file(REMOVE "${partial}")
execute_process(COMMAND "${OSSLSIGNCODE}" ${args} -in "${IN}" -out "${partial}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${partial}")
  message(FATAL_ERROR "osslsigncode could not sign ${IN} (status ${result}):\n${output}")
endif()
file(RENAME "${partial}" "${OUT}")
message(STATUS "Signed ${OUT} with ${PKCS12}")
