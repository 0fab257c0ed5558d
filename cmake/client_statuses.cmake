# The client's exit statuses as this build returns them, for the texts that
# tell an administrator what each means: README.txt's table, upload.cmd's
# result line and the version resource's comments. The default scheme is
# the program's own, which callers rely on; -DUPLOAD_DISTINCT_STATUSES=ON
# gives every outcome a status of its own, for scripts.
#
# The table, UPLOAD_STATUSES: four fields a status, "status;word;meaning;
# what to do", where the word is the one upload.cmd prints, and no field
# holds a ";".

# upload_status_texts(): for the scheme UPLOAD_DISTINCT_STATUSES names in
# the caller's scope (a program's own, or the cache's), sets there
# - UPLOAD_STATUS_SCHEME: "default" or "distinct";
# - UPLOAD_STATUS_SUMMARY: "0 stored, 1 already-held, ..." for one line;
# - UPLOAD_STATUS_README: README.txt's table, one status a paragraph;
# - UPLOAD_STATUS_CMD: upload.cmd's lines that set %word% from %status%.
function(upload_status_texts)
  if(UPLOAD_DISTINCT_STATUSES)
    set(UPLOAD_STATUS_SCHEME distinct PARENT_SCOPE)
    set(UPLOAD_STATUSES
      0 stored "the receiver now holds the whole file" "nothing"
      1 already-held "the receiver already held the whole file, so nothing was sent" "nothing"
      2 cancelled "the upload was broken off: a chunk's 20 sends were used up while the receiver answered them wrongly, or the file changed size while it was sent"
        "run it again, and it resumes where the receiver stopped"
      3 no-answer "the receiver did not answer (the request, or all 20 sends of a chunk), or refused the connection (no receiver on that port)"
        "check that the receiver runs and the firewall lets UDP through, then run it again"
      4 refused "the receiver refused the upload, or its reply to the request was short"
        "the receiver's log says why (free space, too many uploads, the name)"
      -1 failed "the socket could not be set up, the file is missing, unreadable or 2 GB or larger, or the link failed"
        "the line before says which (see WHAT IT PRINTS), fix that and run it again")
  else()
    set(UPLOAD_STATUS_SCHEME default PARENT_SCOPE)
    set(UPLOAD_STATUSES
      0 finished "the upload completed, or was cancelled (a chunk's 20 sends were used up, or the file changed size)"
        "the last line says which, and after a cancel, run it again and it resumes"
      1 not-sent "the receiver already holds the whole file, or the request was not answered, or was refused"
        "the line before says which (see WHAT IT PRINTS)"
      -1 failed "the socket could not be set up, the file is missing, unreadable or 2 GB or larger, or the link failed"
        "the line before says which (see WHAT IT PRINTS), fix that and run it again")
  endif()
  set(summary "")
  set(readme "")
  set(cmd "")
  list(LENGTH UPLOAD_STATUSES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 4)
    math(EXPR w "${i} + 1")
    math(EXPR m "${i} + 2")
    math(EXPR d "${i} + 3")
    list(GET UPLOAD_STATUSES ${i} status)
    list(GET UPLOAD_STATUSES ${w} word)
    list(GET UPLOAD_STATUSES ${m} meaning)
    list(GET UPLOAD_STATUSES ${d} todo)
    if(summary)
      string(APPEND summary ", ")
    endif()
    string(APPEND summary "${status} ${word}")
    # Status right-aligned in four columns, the texts wrapped below it.
    string(LENGTH "${status}" width)
    math(EXPR pad "4 - ${width}")
    string(REPEAT " " ${pad} lead)
    upload_wrap_text(meaning_text "${word}: ${meaning}" "      ")
    upload_wrap_text(todo_text "To do: ${todo}." "      ")
    string(APPEND readme "${lead}${status}  ${meaning_text}\n      ${todo_text}\n")
    string(APPEND cmd "if \"%status%\"==\"${status}\" set word=${word}\n")
  endforeach()
  set(UPLOAD_STATUS_SUMMARY "${summary}" PARENT_SCOPE)
  string(REGEX REPLACE "\n$" "" readme "${readme}")
  string(REGEX REPLACE "\n$" "" cmd "${cmd}")
  set(UPLOAD_STATUS_README "${readme}" PARENT_SCOPE)
  set(UPLOAD_STATUS_CMD "${cmd}" PARENT_SCOPE)
endfunction()

# upload_wrap_text(VAR TEXT INDENT): TEXT broken at blanks into lines of at
# most 72 characters, every line but the first begun with INDENT.
function(upload_wrap_text var text indent)
  string(REPLACE " " ";" words "${text}")
  set(out "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 72)
      string(APPEND out "${line}\n${indent}")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${var} "${out}${line}" PARENT_SCOPE)
endfunction()
