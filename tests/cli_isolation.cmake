# Plug-ins that would take a host down with them: rkhost validate must
# still print every check and its summary, naming the check, what went
# wrong and the phase it happened in, and rkhost apply must exit with the
# status given, naming the plug-in, and leave the output as it was.
rk_add_plugin_kinds(faulty plugins/faulty_plugin.cpp FAULT FAULTY_TARGETS
  crash exit_call constructor_exit hang_start hang_init hang_undo abort_call stack_overflow
  unterminated_id unterminated_vendor unterminated_tool_name unterminated_tag version_integer vendor_function
  no_tag_terminator stale_list stale_record message_newline)
# Without a fault: RK_TOOL_COUNT well-behaved tools, for the benchmark.
rk_add_plugin(faulty_none plugins/faulty_plugin.cpp)
add_dependencies(rkhost ${FAULTY_TARGETS} faulty_none)

# Short time limits, so that a hang costs little; a child rkhost.exe under
# Wine, or a sanitized one, starts slower.
if(CMAKE_CROSSCOMPILING)
  set(T 4)
elseif(RK_SANITIZE)
  set(T 2)
else()
  set(T 1)
endif()

# How each platform names a fault.
if(WIN32)
  set(ACCESS_FAULT "crashed with EXCEPTION_ACCESS_VIOLATION")
  set(STACK_FAULT "crashed with EXCEPTION_STACK_OVERFLOW")
  set(ABORTED "ended the process with exit status 3")  # the C runtime's abort()
else()
  set(ACCESS_FAULT "crashed with SIGSEGV")
  set(STACK_FAULT "crashed with SIGSEGV")
  set(ABORTED "crashed with SIGABRT")
endif()

# kind | check that fails | what validate and apply say | apply's exit status |
# info's exit status (0: it names the tool, as it runs none) | "" or why the row does not run under
# ASan+UBSan
set(ASAN_SEGV "ASan handles the SIGSEGV itself: it reports the fault and ends the process with status 1")
foreach(row
    "crash|run-empty-selection|the tool's start callback ${ACCESS_FAULT}\\.|3|0|${ASAN_SEGV}"
    "exit_call|run-empty-selection|the tool's start callback ended the process with exit status 0\\.|3|0|"
    "constructor_exit|loads|loading the module ended the process with exit status 0\\.|3|3|"
    "hang_start|run-empty-selection|the tool's start callback did not return within ${T} s, and was stopped\\.|3|0|"
    "hang_init|registers|rkpInit did not return within ${T} s, and was stopped\\.|3|3|"
    "hang_undo|undo-redo|the undo callback did not return within ${T} s, and was stopped\\.|3|0|"
    "abort_call|run-empty-selection|the tool's start callback ${ABORTED}\\.|3|0|"
    "stack_overflow|run-empty-selection|the tool's start callback ${STACK_FAULT}\\.|3|0|${ASAN_SEGV}"
    "unterminated_id|loads|rkpIDString does not end within 256 bytes: the string has no terminating NUL|2|2|"
    "unterminated_vendor|loads|rkpVendor does not end within 256 bytes: the string has no terminating NUL|2|2|"
    "unterminated_tool_name|registers|rkRegisterEditor was given a tool name that does not end within 256 bytes|3|3|"
    "unterminated_tag|registers|the value of the tag \"ToolTip\" does not end within 256 bytes|3|3|"
    "version_integer|loads|is not a plug-in: rkpVersion does not point to a string|2|2|"
    "vendor_function|loads|is not a plug-in: rkpVendor is code, where the host expects data|2|2|"
    "no_tag_terminator|registers|read 64 tags without finding the null that ends the list|3|3|"
    "stale_list|run-empty-selection|rkGetRecListCount was given |3|0|"
    "stale_record|exit|rkGetVtxCoord was given |3|0|")
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 kind)
  list(GET parts 1 check)
  list(GET parts 2 verdict)
  list(GET parts 3 apply_exit)
  list(GET parts 4 info_exit)
  list(GET parts 5 asan)
  if(RK_SANITIZE AND NOT asan STREQUAL "")
    continue()
  endif()
  set(module ${BROKEN_DIR}/faulty_${kind}${MODULE_SUFFIX})
  # Every run of the plug-in's code gets its report: one that broke the
  # contract lists the breach; one that crashed, exited or hung says how
  # and in which phase. A module that is not a plug-in gets none.
  set(report FILES r.json FILE_MATCHES "r.json=\"outcome\": \"[a-z ]+\"" "r.json=\"exit\": 3\n")
  if(apply_exit STREQUAL "2")
    set(report NO_FILES r.json)
  elseif(kind MATCHES "^stale_")
    set(report FILES r.json FILE_MATCHES "r.json=\"outcome\": \"breach\"" "r.json=\"breaches\": \\[\n    \"")
  elseif(NOT kind MATCHES "unterminated_t|no_tag")
    list(APPEND report "r.json=\"outcome\": \"ended badly\",\n  \"verdict\": \"[^\n]*${verdict}")
  endif()
  # A failing check's first sentence, every other check, and the summary.
  rk_cli_test(isolation_validate_${kind} ARGS validate ${module} --timeout ${T} EXIT 1
    OUTPUT "\\[FAIL\\] ${check} [^\n]*\n[^\n]*${verdict}" "\\[[a-zA-Z]+\\] exit "
           "\n[0-9]+ passed, [1-9][0-9]* failed(, [0-9]+ skipped)?\n")
  rk_cli_test(isolation_apply_${kind} ARGS apply ${module} ${MODELS}/quad.obj --select 1,2 --tool "Faulty Tool"
                                             --steps undo -o out.obj --report r.json --timeout ${T}
    EXIT ${apply_exit} OUTPUT "${verdict}" "faulty_${kind}${MODULE_SUFFIX}" KEEP out.obj ${report})
  set(info_says "${verdict}")
  if(info_exit STREQUAL "0")
    set(info_says "tool \"Faulty Tool\"")
  endif()
  rk_cli_test(isolation_info_${kind} ARGS info ${module} --timeout ${T} EXIT ${info_exit} OUTPUT "${info_says}")
endforeach()

# A module cut short, made by the test from the real one.
foreach(command validate apply info)
  set(words ${command} cut${MODULE_SUFFIX})
  set(status 2)
  set(says "cut${MODULE_SUFFIX}: cannot be loaded: it is truncated or malformed: .* ends at byte [0-9]+, the file has 3000")
  if(command STREQUAL "validate")
    set(status 1)
    set(says "\\[FAIL\\] loads [^\n]*\n[^\n]*${says}" "\n0 passed, 1 failed, 12 skipped\n")
  elseif(command STREQUAL "apply")
    list(APPEND words ${MODELS}/quad.obj --select 1,2 -o out.obj)
  endif()
  list(JOIN words "|" args)
  list(JOIN says "|" output)
  add_test(NAME rkhost.isolation_truncated_${command}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${RKHOST_EXE}|${args}" -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/cli/truncated_${command}
            -DEXIT=${status} "-DOUTPUT=${output}" "-DTRUNCATE=${PLUGIN}|cut${MODULE_SUFFIX}|3000" -DKEEP=out.obj
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_cli.cmake)
endforeach()

# The time limit is an option of each command that runs plug-in code.
rk_cli_test(isolation_info_names_plugin ARGS info ${BROKEN_DIR}/faulty_hang_init${MODULE_SUFFIX} --timeout ${T} EXIT 3
  OUTPUT "faulty_hang_init${MODULE_SUFFIX}: rkpInit did not return within ${T} s, and was stopped\\.")
rk_cli_test(isolation_bad_timeout ARGS validate ${PLUGIN} --timeout 0 EXIT 2
  OUTPUT "--timeout needs a number of seconds above 0" ONE_LINE)

# A message holding a line end is printed on one line, escaped: the plug-in
# cannot forge a breach line (or any other) of the host's.
rk_cli_test(apply_message_newline
  ARGS apply ${BROKEN_DIR}/faulty_message_newline${MODULE_SUFFIX} ${MODELS}/quad.obj --select 1,2 --tool "Faulty Tool"
  EXIT 0 OUTPUT "\nstatus: done\\\\x0abreach: a line the plug-in forged\n" "no breach of the contract")
