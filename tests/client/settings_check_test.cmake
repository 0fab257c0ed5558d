# The configure-time check of the client's built-in settings
# (cmake/client_settings.cmake), against a table of values: each row is
# checked by a cmake of its own, since a refusal ends the script.
#   cmake -DSOURCE_DIR=<top of the checkout> -P settings_check_test.cmake
if(DEFINED ONE_ADDRESS)
  include(${SOURCE_DIR}/cmake/client_settings.cmake)
  upload_check_client_settings("${ONE_ADDRESS}" "${ONE_PORT}" "${ONE_NAME}")
  return()
endif()

string(REPEAT "n" 254 longest)
string(REPEAT "n" 255 too_long)
# ok or refused | address | port | name | what the row is about
set(rows
  "ok|127.0.0.1|9000|test.avi|the defaults"
  "ok|192.168.1.10|1|a|lowest port, one-letter name"
  "ok|10.0.0.255|65535|${longest}|highest port, longest name"
  "ok|172.16.0.9|9000|room 3 clip.avi|a blank inside the name"
  "refused||9000|test.avi|no address"
  "refused|192.168.1|9000|test.avi|three parts (inet_addr would take it as 192.168.0.1)"
  "refused|1.2.3.4.5|9000|test.avi|five parts"
  "refused|256.1.1.1|9000|test.avi|a part over 255"
  "refused|010.0.0.1|9000|test.avi|a leading zero (octal to inet_addr)"
  "refused|192.168.1.1O|9000|test.avi|a letter for a digit"
  "refused|receiver.example|9000|test.avi|a host name"
  "refused|0.0.0.0|9000|test.avi|the any-address"
  "refused|255.255.255.255|9000|test.avi|the broadcast address (INADDR_NONE)"
  "refused|127.0.0.1|0|test.avi|port 0"
  "refused|127.0.0.1|65536|test.avi|port past 16 bits"
  "refused|127.0.0.1|09000|test.avi|a port with a leading zero"
  "refused|127.0.0.1|90a|test.avi|a port that is not a number"
  "refused|127.0.0.1|9000||no name"
  "refused|127.0.0.1|9000|${too_long}|a name that leaves no room for its NUL in the setting"
  "refused|127.0.0.1|9000|clips/test.avi|a path"
  "refused|127.0.0.1|9000|clips\\\\test.avi|a Windows path"
  "refused|127.0.0.1|9000|..|the parent folder"
  "refused|127.0.0.1|9000|c:test.avi|a drive"
  "refused|127.0.0.1|9000|test.avi.|a trailing dot, which Windows drops"
  "refused|127.0.0.1|9000|영상.avi|not ASCII (CP949 on Windows, UTF-8 on Linux)"
)
set(failures "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^([^|]*)[|]([^|]*)[|]([^|]*)[|]([^|]*)[|](.*)$" whole "${row}")
  set(want ${CMAKE_MATCH_1})
  set(address "${CMAKE_MATCH_2}")
  set(port "${CMAKE_MATCH_3}")
  set(name "${CMAKE_MATCH_4}")
  set(note "${CMAKE_MATCH_5}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DONE_ADDRESS=${address}" "-DONE_PORT=${port}"
            "-DONE_NAME=${name}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    set(got ok)
  else()
    set(got refused)
  endif()
  if(NOT got STREQUAL want)
    string(APPEND failures "\n  ${note}: \"${address}\" \"${port}\" \"${name}\" ${got}, should be ${want} ${err}")
  elseif(got STREQUAL "refused" AND NOT err MATCHES "UPLOAD_(RECEIVER_ADDRESS|RECEIVER_PORT|FILE_NAME)")
    string(APPEND failures "\n  ${note}: the refusal names no setting: ${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "client settings check:${failures}")
endif()
