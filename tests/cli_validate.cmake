# rkhost validate for a plug-in developer: the list of checks, chosen and
# skipped checks, several plug-ins, in-process runs, --json, and the fuzzer
# of host-call sequences.

# Plug-ins that pass every fixed check, each with a fault that only a
# sequence of host calls shows.
rk_add_plugin_kinds(sequence plugins/sequence_plugin.cpp SEQUENCE_FAULT SEQUENCE_TARGETS
  many_records redo_leak seven_corners third_malloc)

# The isolation cases' short time limit T; a fault is found at a low seed,
# and the search stops there, so a long --fuzz costs nothing here.
if(WIN32)
  set(CRASH_SIGNAL EXCEPTION_ACCESS_VIOLATION)
else()
  set(CRASH_SIGNAL SIGSEGV)
endif()

# kind | seed of the first sequence that shows it | status | what it shows | the shrunk steps | "" or why
# the row does not run under ASan+UBSan
set(SEQ_ASAN_SEGV "ASan handles the SIGSEGV itself: the child ends with status 1, not a signal")
foreach(row
    "many_records|7|failed|step 3 \\(run tool [0-9]+ modulo the tool count\\): rkFreeRecList was given a RecordList that is not live|shrunk from 13 to 3 steps:\n +1\\. a new model [^\n]*\n +2\\. select some vertices[^\n]*\n +3\\. run tool|"
    "redo_leak|11|failed|the end \\(the model closed\\): Discarding an undo entry of plug-in \"Sequence\" left 1 of its rkMalloc block live|shrunk from 24 to 8 steps:\n[^\n]*\n[^\n]*\n[^\n]*run tool[^\n]*\n[^\n]*run tool[^\n]*\n +5\\. undo\n +6\\. undo\n +7\\. redo\n +8\\. redo\n|"
    "seven_corners|7|crashed|the tool's start callback crashed with ${CRASH_SIGNAL}\\.|shrunk from 13 to 3 steps:\n +1\\. a new model of the first 4 of 9 polygons of 3 to 7 corners|${SEQ_ASAN_SEGV}"
    "third_malloc|20|failed|step 2 \\(run tool [0-9]+ modulo the tool count, the 3rd rkMalloc failing\\): The run of \"Sequence Tool\" did not free 2 rkMalloc blocks|shrunk from 31 to 2 steps:\n[^\n]*\n +2\\. run tool [0-9]+ modulo the tool count, the 3rd rkMalloc failing\n|")
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 kind)
  list(GET parts 1 seed)
  list(GET parts 2 status)
  list(GET parts 3 shows)
  list(GET parts 4 steps)
  list(GET parts 5 asan)
  if(RK_SANITIZE AND NOT asan STREQUAL "")
    continue()
  endif()
  set(module ${BROKEN_DIR}/sequence_${kind}${MODULE_SUFFIX})
  # Every fixed check passes it.
  rk_cli_test(validate_sequence_${kind}_checks ARGS validate ${module} EXIT 0 OUTPUT "\n13 passed, 0 failed\n")
  # The fuzzer finds it at its seed, and the seed replays it to the same
  # verdict and the same shrunk steps.
  foreach(how "fuzz|--fuzz|120|${seed} sequences in" "replay|--seed|${seed}|\n +1 sequence in")
    string(REPLACE "|" ";" h "${how}")
    list(GET h 0 name)
    list(GET h 1 option)
    list(GET h 2 value)
    list(GET h 3 count)
    rk_cli_test(validate_sequence_${kind}_${name} ARGS validate ${module} --check registers ${option} ${value} --timeout ${T}
      EXIT 1 OUTPUT "\\[FAIL\\] fuzz " "${count}" "the sequence of seed ${seed} \\(${status}\\):\n" "\n +${shows}" "${steps}"
                    "replay: rkhost validate [^\n]*sequence_${kind}${MODULE_SUFFIX} --seed ${seed} --timeout ${T}\n"
                    "\n2 passed, 1 failed\n")
  endforeach()
endforeach()

# Our plug-in: no finding in a short search, nor in the sequences of fixed
# seeds (596 refuses rkEditorAddRedo on one undo and rkEditorAddUndoForRedo
# on the next redo, which leaves the redo entry's model out of step).
rk_cli_test(validate_fuzz_plugin ARGS validate ${PLUGIN} --fuzz 2 --timeout ${T} EXIT 0
  OUTPUT "\\[pass\\] fuzz " "\n +[1-9][0-9]* sequences? in [0-9.]+ s \\([0-9.]+ per second\\); host calls covered: [0-9]+ of 39"
         "\n14 passed, 0 failed\n")
foreach(seed 1 2 3 596 1000)
  rk_cli_test(validate_fuzz_plugin_seed_${seed} ARGS validate ${PLUGIN} --check registers --seed ${seed} --timeout ${T}
    EXIT 0 OUTPUT "\\[pass\\] fuzz " "\n +1 sequence in" "\n3 passed, 0 failed\n")
endforeach()
# A replay in rkhost's own process finds and shrinks the same.
rk_cli_test(validate_sequence_in_process ARGS validate ${BROKEN_DIR}/sequence_third_malloc${MODULE_SUFFIX} --check registers
                                              --seed 20 --in-process EXIT 1
  OUTPUT "the sequence of seed 20 \\(failed\\)" "shrunk from 31 to 2 steps" "--seed 20 --in-process\n")

# The checks listed, chosen, skipped; an unknown id names every id.
rk_cli_test(validate_list ARGS validate --list EXIT 0
  OUTPUT "^loads +The module loads" "\nuuid +rkpUUIDString is a UUID" "\nexit +After every tool ran" "\nfuzz +With --fuzz")
rk_cli_test(validate_check ARGS validate ${PLUGIN} --check tag-lists,uuid EXIT 0
  OUTPUT "\\[pass\\] loads [^\n]*\\(run because \"[a-z-]+\" waits on it\\)\n"
         "\\[pass\\] uuid [^\n]*\\.\n" "\\[pass\\] registers [^\n]*\\(run because \"tag-lists\" waits on it\\)\n"
         "\\[pass\\] tag-lists [^\n]*\\.\n" "\n4 passed, 0 failed\n"
  LACKS "\\] identification" "\\] exit")
rk_cli_test(validate_check_waits ARGS validate ${BROKEN_DIR}/broken_bad_uuid${MODULE_SUFFIX} --check exit EXIT 0
  OUTPUT "\\[pass\\] registers [^\n]*\\(run because \"exit\" waits on it\\)" "\n3 passed, 0 failed\n" LACKS "\\] uuid")
rk_cli_test(validate_skip ARGS validate ${BROKEN_DIR}/broken_bad_uuid${MODULE_SUFFIX} --skip uuid,discard EXIT 0
  OUTPUT "\\[pass\\] exit " "\n11 passed, 0 failed\n" LACKS "\\] uuid" "\\] discard")
rk_cli_test(validate_skip_waited_on ARGS validate ${BROKEN_DIR}/faulty_hang_init${MODULE_SUFFIX} --skip tag-lists --timeout ${T} EXIT 1
  OUTPUT "\\[FAIL\\] registers " "\\[skip\\] exit [^\n]*\n +waits on \"registers\", which failed\\." LACKS "\\] tag-lists")
foreach(option --check --skip)
  rk_cli_test(validate_unknown_id${option} ARGS validate ${PLUGIN} ${option} uuid,frob EXIT 2
    OUTPUT "${option}: \"frob\" is not a check; the checks are: loads, identification, uuid, refused-version, registers, tag-lists, run-empty-selection, run-one-vertex, run-vertices-and-polygon, run-textured-grid, undo-redo, discard, exit\n"
    ONE_LINE)
endforeach()
rk_cli_test(validate_bad_seed ARGS validate ${PLUGIN} --seed x EXIT 2 OUTPUT "--seed needs a whole number" ONE_LINE)
rk_cli_test(validate_bad_fuzz ARGS validate ${PLUGIN} --fuzz 0 EXIT 2 OUTPUT "--fuzz needs a number of seconds above 0" ONE_LINE)

# Several plug-ins: a block and a summary each, the worst status.
foreach(order "good_first|${PLUGIN}|${BROKEN_DIR}/broken_bad_uuid${MODULE_SUFFIX}"
              "bad_first|${BROKEN_DIR}/broken_bad_uuid${MODULE_SUFFIX}|${PLUGIN}")
  string(REPLACE "|" ";" parts "${order}")
  list(GET parts 0 name)
  list(GET parts 1 first)
  list(GET parts 2 second)
  rk_cli_test(validate_several_${name} ARGS validate ${first} ${second} EXIT 1
    OUTPUT "^Validating [^\n]+\n(  [^\n]*\n)+1[23] passed, [01] failed\n\nValidating [^\n]+\n(  [^\n]*\n)+1[23] passed, [01] failed\n\n2 plug-ins: 1 passed, 1 failed\n$")
endforeach()
# A file that does not load as a plug-in is a wrong input, as for info:
# exit 2, alone, among plug-ins, and in rkhost's own process.
foreach(row "not_plugin|${MODELS}/quad.obj"
            "not_plugin_among|${PLUGIN}|${MODELS}/quad.obj"
            "not_plugin_in_process|${MODELS}/quad.obj|--in-process")
  string(REPLACE "|" ";" words "${row}")
  list(POP_FRONT words name)
  rk_cli_test(validate_${name} ARGS validate ${words} EXIT 2
    OUTPUT "\\[FAIL\\] loads [^\n]*\n[^\n]*quad\\.obj: cannot be loaded" "\n0 passed, 1 failed, 12 skipped\n")
endforeach()
rk_cli_test(validate_several_passing ARGS validate ${PLUGIN} ${BROKEN_DIR}/faulty_none${MODULE_SUFFIX} EXIT 0
  OUTPUT "2 plug-ins: 2 passed, 0 failed")

# In rkhost's own process: the same verdicts, one check after another.
rk_cli_test(validate_in_process ARGS validate ${PLUGIN} --in-process EXIT 0 OUTPUT "\n13 passed, 0 failed\n")
rk_cli_test(validate_in_process_broken ARGS validate ${BROKEN_DIR}/broken_cleanup_leak${MODULE_SUFFIX} --in-process EXIT 1
  OUTPUT "\\[FAIL\\] discard [^\n]*\n[^\n]*its cleanup callback did not free it" "\\[pass\\] exit ")

# --json against its documented fields: passing, failing and crashing
# plug-ins, with and without the fuzzer.
foreach(case
    "pass|0|${PLUGIN}|--fuzz|1|loads=passed==|exit=passed|fuzz=passed"
    "fail|1|${BROKEN_DIR}/broken_bad_uuid${MODULE_SUFFIX}|--check|uuid|uuid=failed|loads=passed"
    "crash|1|${BROKEN_DIR}/faulty_crash${MODULE_SUFFIX}|--timeout|${T}|run-empty-selection=crashed=start=${CRASH_SIGNAL}|loads=passed"
    "hang|1|${BROKEN_DIR}/faulty_hang_undo${MODULE_SUFFIX}|--timeout|${T}|undo-redo=timed out=undo="
    "fuzz_crash|1|${BROKEN_DIR}/sequence_seven_corners${MODULE_SUFFIX}|--seed|7|fuzz=crashed=start=${CRASH_SIGNAL}|exit=passed"
    "several|1|${PLUGIN}|${BROKEN_DIR}/broken_bad_uuid${MODULE_SUFFIX}|--json|uuid=passed")
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts name exit module option value)
  if(RK_SANITIZE AND parts MATCHES "crashed")
    continue()  # ASan ends a crashing child with status 1 itself
  endif()
  list(JOIN parts "|" expect)
  add_test(NAME rkhost.validate_json_${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${RKHOST_EXE}|validate|${module}|--json|${option}|${value}" -DEXIT=${exit}
            "-DEXPECT=${expect}" -P ${CMAKE_CURRENT_SOURCE_DIR}/check_validate_json.cmake)
endforeach()
# Not isolated: a plug-in that ends the process ends rkhost there, before
# the summary. (LeakSanitizer would count what the early exit leaves.)
if(NOT RK_SANITIZE)
  rk_cli_test(validate_in_process_not_isolated ARGS validate ${BROKEN_DIR}/faulty_exit_call${MODULE_SUFFIX} --in-process
    EXIT 0 OUTPUT "\\[pass\\] tag-lists " LACKS "run-empty-selection" "passed, ")
endif()
