# rkhost apply's options as people type them: the GNU forms, "--" to end
# the options, no abbreviation, a single-valued option given twice refused,
# the selections adding up; and the plug-in and the model given the wrong
# way round.
foreach(case
    "equals|--select=2,3|-o|out.obj|0|2 positions selected"
    "attached|--select|2,3|-oout.obj|0|Wrote the model to out\\.obj"
    "ended|--select|2,3|--|PLUGIN|MODEL|0|status: 2 vertices moved"
    "selections_add|--select|2|--select=3|--select-face|1|1|2 positions and 1 face selected"
    "abbreviated|--sel|2,3|2|unknown option --sel"
    "unknown_equals|--colour=red|--select|2,3|2|unknown option --colour\n"
    "twice|--select|2,3|--tool|A|--tool=B|2|--tool is given twice"
    "output_twice|--select|2,3|-o|a.obj|-ob.obj|2|-o is given twice"
    "no_value|--select|2|--report|2|--report needs a value")
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts name)
  list(POP_BACK parts said)
  list(POP_BACK parts status)
  # The plug-in and the model come first, unless the case places them.
  if("PLUGIN" IN_LIST parts)
    list(TRANSFORM parts REPLACE "^PLUGIN$" "${PLUGIN}")
    list(TRANSFORM parts REPLACE "^MODEL$" "${MODELS}/quad.obj")
  else()
    list(PREPEND parts ${PLUGIN} ${MODELS}/quad.obj)
  endif()
  rk_cli_test(options_${name} ARGS apply ${parts} EXIT ${status} OUTPUT "${said}")
endforeach()
rk_cli_test(options_swapped ARGS apply ${MODELS}/quad.obj ${PLUGIN} --select 2,3 EXIT 2
  OUTPUT "quad\\.obj is an OBJ model and [^\n]*average_vertices[^\n]* a module: PLUGIN comes first" ONE_LINE)
# Words for what went wrong: an unknown tool lists the plug-in's tools; a
# plug-in refused for its version says why, as info does.
rk_cli_test(options_tool_unknown ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 1,2 --tool Nothing EXIT 2
  OUTPUT "has no tool named \"Nothing\"; it has \"Average Vertices\"\n" ONE_LINE)
rk_cli_test(options_refused_version ARGS apply ${BROKEN_DIR}/old_version_plugin${MODULE_SUFFIX} ${MODELS}/quad.obj
                                    --select 1,2 EXIT 2
  OUTPUT "rkpInit returned 0: the plug-in did not start; its version check refused it: this host speaks interface version 3 \\(rkpVersion 3\\.x\\.y\\), and the plug-in gave rkpVersion \"2\\.7\\.1\"")
# Every command's help shows how to call it, and apply's says how its
# options are typed.
foreach(command demo apply info validate)
  rk_cli_test(options_help_examples_${command} ARGS ${command} --help EXIT 0 OUTPUT "\nExamples:\n  rkhost ${command} ")
endforeach()
rk_cli_test(options_help_forms ARGS apply --help EXIT 0 OUTPUT "--select=2,3" "\"--\" ends the options" "their lists add up")
rk_cli_test(options_help_skipped ARGS validate --help EXIT 0 OUTPUT "N skipped counts the checks that wait on one")
