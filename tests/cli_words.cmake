# What rkhost tells a person: help and version, the usage after a wrong
# call, the selection in the user's words, why a version was refused, and
# the picture.

# A plug-in whose rkpVersion names an older interface.
rk_add_plugin(old_version_plugin plugins/old_version_plugin.cpp)
add_dependencies(rk_tests old_version_plugin)

# The picture, read back with stb_image.
add_executable(rk_picture_tests picture_test.cpp ${PROJECT_SOURCE_DIR}/rkhost/picture.cpp)
target_include_directories(rk_picture_tests SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/rkhost/third_party)
target_link_libraries(rk_picture_tests PRIVATE rkhost_model GTest::gtest_main)
gtest_discover_tests(rk_picture_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

# rkhost's own help, each way of asking for it.
foreach(ask --help -h help)
  rk_cli_test(help_${ask} ARGS ${ask} EXIT 0
    OUTPUT "usage: rkhost COMMAND" "\n  demo +run" "\n  apply +run" "\n  info +print" "\n  validate +run"
           "--version" "rkhost COMMAND --help" "2,3,7-9 is 2, 3, 7, 8 and 9"
           "4 positions selected: 16 vertex records \\(one for each face corner there\\)"
           "Exit status:\n  0 [^\n]+\n  1 [^\n]+\n  2 [^\n]+\n  3 ")
endforeach()

# Each command's help names its usage and every option, with -h too and
# wherever it stands among the arguments.
set(APPLY_OPTIONS "--select LIST +select every vertex record" "--select-face LIST +select these faces"
    "--tool NAME +the tool" "--steps LIST +undo and redo" "-o OUT\\.obj +write the model"
    "--picture OUT\\.png +write three panels" "--report OUT\\.json +write the selection")
foreach(case
    "demo|--out-dir DIR +where to write|Exit status"
    "info|PLUGIN +the plug-in module|version check|Exit status:\n  0 "
    "validate|PLUGIN\\.\\.\\. +the plug-in modules|N passed, N failed|--json +|--list +|--check ID,\\.\\.\\. +|--skip ID,\\.\\.\\. +|--in-process +[^\n]*\n[^\n]*not isolated[^\n]*\n[^\n]*a crash[^\n]*ends rkhost|--fuzz SECONDS +|--seed N +|Exit status:\n  0 "
    "apply|${APPLY_OPTIONS}|--select 6,7,10-11|--select-face 1|2,3,7-9|Exit status:\n  0 [^\n]+\n  1 [^\n]+\n  2 [^\n]+\n  3 ")
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts command)
  foreach(ask --help -h)
    rk_cli_test(help_${command}${ask} ARGS ${command} ${ask} EXIT 0
      OUTPUT "^usage: rkhost ${command}" "-h, --help +show this help" ${parts})
  endforeach()
endforeach()
rk_cli_test(help_apply_among_arguments ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o out.obj --help EXIT 0
  OUTPUT "^usage: rkhost apply" NO_FILES out.obj)

# The versions set in the top CMakeLists.txt, rkhost's and the plug-in's.
string(REPLACE "." "\\." rkhost_version "${RKHOST_VERSION}")
string(REPLACE "." "\\." plugin_version "${RK_PLUGIN_VERSION}")
rk_cli_test(version ARGS --version EXIT 0
  OUTPUT "^rkhost ${rkhost_version}\nbuilt with the Average Vertices plug-in ${plugin_version}\n" "host interface version 3 \\(it accepts a plug-in whose rkpVersion is 3\\.x\\.y\\)")

# A wrong call: exit 2, the usage, and where to read more.
foreach(case
    "no_command||Run \"rkhost --help\""
    "unknown_command|frobnicate|unknown command \"frobnicate\"|Run \"rkhost --help\""
    "apply_no_model|apply ${PLUGIN}|it takes a plug-in and a model|usage: rkhost apply PLUGIN|Run \"rkhost apply --help\""
    "demo_argument|demo extra|unknown argument|usage: rkhost demo|Run \"rkhost demo --help\""
    "demo_out_dir|demo --out-dir|--out-dir needs a folder|Run \"rkhost demo --help\""
    "info_no_plugin|info|usage: rkhost info PLUGIN|Run \"rkhost info --help\""
    "validate_no_plugin|validate --json|usage: rkhost validate PLUGIN|Run \"rkhost validate --help\"")
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts name)
  list(POP_FRONT parts words)
  separate_arguments(words)
  rk_cli_test(usage_${name} ARGS ${words} EXIT 2 OUTPUT ${parts})
endforeach()

rk_cli_test(info_refused_version ARGS info ${BROKEN_DIR}/old_version_plugin${MODULE_SUFFIX} EXIT 0
  OUTPUT "version check refused: this host speaks interface version 3 \\(rkpVersion 3\\.x\\.y\\); the plug-in gave rkpVersion \"2\\.7\\.1\""
         "rkpInit +returned 0")

# The selection in the user's words, on the screen and in the report.
rk_cli_test(selection_words ARGS apply ${PLUGIN} ${MODELS}/grid3.obj --select 6,7,10-11,6 --report r.json EXIT 0
  OUTPUT "grid3\\.obj: 9 faces, 16 positions\n4 positions selected: 16 vertex records \\(one for each face corner there\\)\n"
         "status: 16 vertices moved\\."
  FILE_MATCHES "r.json=\"selected\": 16,\n  \"selection\": \"4 positions selected: 16 vertex records \\(one for each face corner there\\)\",")
rk_cli_test(selection_words_faces ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 1 --select-face 1 EXIT 1
  OUTPUT "quad\\.obj: 1 face, 4 positions\n1 position and 1 face selected: 1 vertex record \\(one for each face corner there\\) and 1 polygon record\n")

# The picture says what drew it: the material's image, or the checker when
# the image is missing.
rk_cli_test(picture_map_kd ARGS apply ${PLUGIN} ${MODELS}/tiles.obj --select 2,3 --picture out.png EXIT 0
  OUTPUT "Wrote the before/after picture to out\\.png \\(texture: tiles\\.png through the u,v\\)" FILES out.png)
rk_cli_test(picture_map_kd_missing ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 --picture out.png EXIT 0
  OUTPUT "\\(texture: a checker through the u,v; checker\\.png cannot be read \\([^)]+\\)\\)" FILES out.png)

# A path is outside text too: one holding a line end is printed escaped on
# the one line that names it.
if(NOT WIN32)
  rk_cli_test(words_output_path_line_end ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o "out\nput.obj" EXIT 0
    OUTPUT "\nWrote the model to out\\\\x0aput\\.obj\n")
endif()
