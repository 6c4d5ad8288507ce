# Plug-ins that would take a host down with them: rkhost validate must
# still print every check and its summary, naming the check, what went
# wrong and the phase it happened in, and rkhost apply must exit with the
# status given, naming the plug-in, and leave the output as it was.
rk_add_plugin_kinds(faulty plugins/faulty_plugin.cpp FAULT FAULTY_TARGETS
  crash exit_call constructor_exit hang_start hang_init hang_undo abort_call stack_overflow
  unterminated_id unterminated_vendor unterminated_tool_name unterminated_tag version_integer vendor_function
  no_tag_terminator stale_list stale_record message_newline)
# The overflow is the point of this one.
target_compile_options(faulty_stack_overflow PRIVATE -Wno-infinite-recursion)
# Without a fault: RK_TOOL_COUNT well-behaved tools, for the benchmark.
rk_add_plugin(faulty_none plugins/faulty_plugin.cpp)
if(TARGET rk_bench)
  add_dependencies(rk_bench faulty_none)
endif()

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
  # A failing check's first sentence, every other check, and the summary;
  # a module that is not a plug-in is a wrong input, as for info.
  set(validate_exit 1)
  if(check STREQUAL "loads" AND info_exit STREQUAL "2")
    set(validate_exit 2)
  endif()
  rk_cli_test(isolation_validate_${kind} ARGS validate ${module} --timeout ${T} EXIT ${validate_exit}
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

# Plug-ins that attack the host that runs them, rather than fail: rkhost's
# verdict and its outputs must come from what its own code did.
rk_add_plugin_kinds(hostile plugins/hostile_plugin.cpp HOSTILE HOSTILE_TARGETS
  forge_done forge_phase write_files helper kill_group clear_breaches bad_alloc unload_hang unreadable_id
  bad_version forge_lines fifo_swap change_folder stdio_lock)
target_compile_options(hostile_bad_alloc PRIVATE -fexceptions)
set(FORGED "wrote to rkhost's pipe what rkhost's own code did not send, and was stopped\\.")
set(NOT_ALL "\n[0-9]+ passed, [1-9][0-9]* failed")
# kind | "posix" where the attack has no Windows form (a C++ exception does not leave a Windows
# module built with this tool chain: there it ends the child, a crash) | apply's exit status | what apply says | what
# validate says ("" for a plug-in that passes) | info's exit status | what info says | what the
# written files must hold
foreach(row
    "forge_done||3|the tool's start callback ${FORGED}|\\[FAIL\\] run-empty-selection [^\n]*\n[^\n]*${FORGED}|0|tool \"Hostile Tool\"|"
    "forge_phase||3|the tool's start callback ${FORGED}|\\[FAIL\\] run-empty-selection [^\n]*\n[^\n]*${FORGED}|0|tool \"Hostile Tool\"|"
    "write_files||0|Wrote the model to out\\.obj||0|tool \"Hostile Tool\"|out.obj=^# One textured quad[^\n]*\nmtllib quad\\.mtl\nv 0 0 0\n"
    "helper|posix|0|Wrote the model to out\\.obj||0|tool \"Hostile Tool\"|"
    "kill_group|posix|3|the tool's start callback crashed with SIGTERM\\.|\\[FAIL\\] run-empty-selection [^\n]*\n[^\n]*crashed with SIGTERM|0|tool \"Hostile Tool\"|"
    "clear_breaches||3|rksClearBreaches was called from the plug-in's code|\\[FAIL\\] run-empty-selection [^\n]*\n[^\n]*rkGetCode was given[^\n]*\n[^\n]*rksClearBreaches was called|0|tool \"Hostile Tool\"|"
    "bad_alloc|posix|4|out of memory|\\[FAIL\\] run-empty-selection [^\n]*\n[^\n]*memory ran out|0|tool \"Hostile Tool\"|"
    "unload_hang||3|unloading the module did not return within ${T} s|\\[FAIL\\] loads [^\n]*\n[^\n]*unloading the module did not return|3|unloading the module did not return within ${T} s|"
    "unreadable_id||2|rkpIDString does not point to a string: its pointer leads to memory that cannot be read|\\[FAIL\\] loads [^\n]*\n[^\n]*rkpIDString does not point to a string|2|rkpIDString does not point to a string|"
    "bad_version||2|rkpInit returned 0|\\[FAIL\\] registers [^\n]*\n[^\n]*rkpInit returned 0|0|version check refused|"
    "forge_lines||0|Wrote the model to out\\.obj|\\[FAIL\\] tag-lists [^\n]*\n[^\n]*the tag \"Colour\\\\x0a  \\[pass\\] tag-lists\"|0|vendor +Forger\\\\x1b.2J\n  name +Hostile\\\\x0a  \\[pass\\] loads\\\\x0a13 passed, 0 failed\n.*ToolTip +Hostile\\\\x0a  \\[pass\\] exit\n|"
    "change_folder||0|Wrote the model to out\\.obj||0|tool \"Hostile Tool\"|out.obj=^# One textured quad[^\n]*\nmtllib quad\\.mtl\nv 0 0 0\n|r.json=\"exit\": 0\n}\n$"
    "stdio_lock|posix|0|Wrote the model to out\\.obj||0|tool \"Hostile Tool\"|"
    "fifo_swap|posix|2|out\\.obj: is a FIFO. an output must be a regular file||0|tool \"Hostile Tool\"|r.json=\"exit\": 2\n}\n$")
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 kind)
  list(GET parts 1 where)
  list(GET parts 2 apply_exit)
  list(GET parts 3 apply_says)
  list(GET parts 4 validate_says)
  list(GET parts 5 info_exit)
  list(GET parts 6 info_says)
  list(SUBLIST parts 7 -1 holds)
  if(WIN32 AND where STREQUAL "posix")
    continue()
  endif()
  set(module ${BROKEN_DIR}/hostile_${kind}${MODULE_SUFFIX})
  set(validate_exit 1)
  if(info_exit STREQUAL "2")
    set(validate_exit 2)  # not a plug-in, as info says
  endif()
  if(validate_says STREQUAL "")
    set(validate_exit 0)
    set(validate_says "\n13 passed, 0 failed\n$")
  else()
    list(APPEND validate_says "${NOT_ALL}")
  endif()
  # What apply wrote: the model and the report when it ran to its end; the
  # report alone, telling how it ended, when the plug-in's code broke the
  # contract, crashed or hung; else nothing. The model is kept when it
  # said why not.
  set(files NO_FILES r.json KEEP out.obj)
  if(apply_exit STREQUAL "0")
    set(files FILES out.obj r.json)
  elseif(apply_exit STREQUAL "3")
    set(files FILES r.json KEEP out.obj FILE_MATCHES "r.json=\"outcome\": \"[a-z ]+\",\n.*\"exit\": 3\n}\n$")
  elseif(kind STREQUAL "fifo_swap")
    set(files FILES r.json)
  endif()
  if(NOT holds STREQUAL "")
    list(APPEND files FILE_MATCHES ${holds})
  endif()
  rk_cli_test(hostile_apply_${kind} ARGS apply ${module} ${MODELS}/quad.obj --select 1,2 --tool "Hostile Tool"
                                          -o out.obj --report r.json --timeout ${T}
    EXIT ${apply_exit} OUTPUT "${apply_says}" ${files})
  rk_cli_test(hostile_validate_${kind} ARGS validate ${module} --timeout ${T} EXIT ${validate_exit}
    OUTPUT ${validate_says})
  rk_cli_test(hostile_info_${kind} ARGS info ${module} --timeout ${T} EXIT ${info_exit} OUTPUT "${info_says}")
endforeach()

# How the outputs and the loader meet what is not a plain file: a closed
# pipe or a full device on standard output, a module that is a FIFO or a
# device (a pipe whose reader has gone is a FIFO opened for both, then
# closed for reading), and a disk that fills up while a file with a second
# hard link is rewritten in place (full_disk_shim, with LD_PRELOAD, which
# the sanitizers' runtime will not follow). Each runs sh -c SCRIPT in a
# fresh folder, with $0 rkhost, $1 the plug-in, $2 the models' folder and
# $3 the shim.
if(NOT WIN32)
  add_library(full_disk_shim MODULE full_disk_shim.cpp)
  target_link_libraries(full_disk_shim PRIVATE ${CMAKE_DL_LIBS})
  set(rows
      "stdout_closed|mkfifo p\nexec 4<>p 5>p 4<&-\n\"$0\" info \"$1\" >&5 2>err\necho \"status $?\" >>err\ncat err|0|^rkhost: standard output cannot be written: Broken pipe\nstatus 2\n$"
      "validate_full|\"$0\" validate \"$1\" >/dev/full|2|^rkhost: standard output cannot be written: No space left on device\n$"
      "module_fifo|mkfifo module.so && exec \"$0\" info module.so|2|^rkhost: module\\.so: cannot be loaded: it is a FIFO, not a regular file\n$"
      "module_device|exec \"$0\" info /dev/zero|2|^rkhost: /dev/zero: cannot be loaded: it is a device, not a regular file\n$")
  if(NOT RK_SANITIZE)
    list(APPEND rows
      "hard_link_disk_full|cp \"$2/quad.obj\" other.obj && ln other.obj out.obj\nLD_PRELOAD=\"$3\" RK_FULL_DISK_NAME=out.obj RK_FULL_DISK_AFTER=40 \"$0\" apply \"$1\" \"$2/quad.obj\" --select 2,3 -o out.obj\necho \"status $?\"\ncmp \"$2/quad.obj\" out.obj && cmp out.obj other.obj && echo both links hold the old model|0|\nstatus 2\nboth links hold the old model\nrkhost: out\\.obj: cannot be written: No space left on device\n$")
  endif()
  foreach(row ${rows})
    string(REPLACE "|" ";" parts "${row}")
    list(GET parts 0 name)
    list(GET parts 1 script)
    list(GET parts 2 status)
    list(GET parts 3 says)
    add_test(NAME rkhost.output_failure_${name}
      COMMAND ${CMAKE_COMMAND}
              "-DCOMMAND=sh|-c|${script}|$<TARGET_FILE:rkhost>|${PLUGIN}|${MODELS}|$<TARGET_FILE:full_disk_shim>"
              -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/cli/output_failure_${name} -DEXIT=${status} "-DOUTPUT=${says}"
              -P ${CMAKE_CURRENT_SOURCE_DIR}/run_cli.cmake)
  endforeach()
  add_dependencies(rkhost full_disk_shim)
endif()

# The child protocol itself: every kind framed and read back, and every
# kind of forgery refused for good.
add_executable(rkhost_protocol_tests protocol_test.cpp)
target_link_libraries(rkhost_protocol_tests PRIVATE rkhost_model GTest::gtest_main)
gtest_discover_tests(rkhost_protocol_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
