# What rkhost reads and writes: the OBJ reader's line, number and index
# rules, the writer's numbers, and the outputs' safety. Each case runs
# rkhost in a fresh folder of its own; FIFOs, links and modes are made there.

function(rk_files_test name)
  cmake_parse_arguments(T "ONE_LINE;SHELL" "EXIT;SCRIPT"
                        "ARGS;OUTPUT;LACKS;FILES;NO_FILES;FILE_MATCHES;FILE_LACKS;KEEP;SETUP;LINKS;MODES" ${ARGN})
  foreach(v ARGS OUTPUT LACKS FILES NO_FILES FILE_MATCHES FILE_LACKS KEEP SETUP LINKS MODES)
    list(JOIN T_${v} "|" joined_${v})
  endforeach()
  if(T_SHELL)
    # sh -c SCRIPT, with $0 rkhost, $1 the plug-in, $2 the models' folder.
    set(command "sh|-c|${T_SCRIPT}|$<TARGET_FILE:rkhost>|${PLUGIN}|${MODELS}")
  else()
    set(command "${RKHOST_EXE}|${joined_ARGS}")
  endif()
  add_test(NAME rkhost.files.${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}/cli_files/${name}
            -DEXIT=${T_EXIT} "-DOUTPUT=${joined_OUTPUT}" "-DLACKS=${joined_LACKS}" "-DFILES=${joined_FILES}"
            "-DNO_FILES=${joined_NO_FILES}" "-DFILE_MATCHES=${joined_FILE_MATCHES}"
            "-DFILE_LACKS=${joined_FILE_LACKS}" "-DKEEP=${joined_KEEP}" "-DSETUP=${joined_SETUP}"
            "-DLINKS=${joined_LINKS}" "-DMODES=${joined_MODES}" -DONE_LINE=${T_ONE_LINE}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/run_cli.cmake)
endfunction()

# One set of line rules: a lone CR ends a line for every keyword, so the
# empty "mtllib" and the face are two lines, and one face is written.
rk_files_test(lone_cr ARGS apply ${PLUGIN} ${MODELS}/lone_cr.obj --select 1 -o out.obj EXIT 1
  OUTPUT "1 face, 4 positions")
rk_files_test(lone_cr_written ARGS apply ${PLUGIN} ${MODELS}/lone_cr.obj --select 1,3 -o out.obj EXIT 0
  FILE_MATCHES "out.obj=\nv 0 1 0\nmtllib \rf 1 2 3 4\n$")
# Faces of any size: 300 corners and then a triangle stay two faces.
rk_files_test(face_300 ARGS apply ${PLUGIN} ${MODELS}/face_300.obj --select 1,300 -o out.obj EXIT 0
  OUTPUT "2 faces, 300 positions"
  FILE_MATCHES "out.obj=\nf 1 2 3 4 5 6 7 [0-9 ]+ 298 299 300\nf 1 2 3\n$")
rk_files_test(face_256 ARGS apply ${PLUGIN} ${MODELS}/face_256.obj --select 1,256 -o out.obj EXIT 0
  OUTPUT "1 face, 300 positions" FILE_MATCHES "out.obj=\nf 1 2 3 4 [0-9 ]+ 254 255 256\n$")
# Numbers at the ends of the double range keep their text where they did
# not change; a moved position gets the shortest text that reads back to
# it; u,v the file had stay as written, new ones are floats.
rk_files_test(exact_numbers ARGS apply ${PLUGIN} ${MODELS}/subnormal.obj --select 5,6 -o out.obj EXIT 0
  FILE_MATCHES "out.obj=\nv 1e-320 0 0\nv 4.9e-324 -0 2.2250738585072014e-308\nv 1.7976931348623157e308 0.1 0.30000000000000004\nv 0 0 0\nv 1 0.5 0\nv 1 0.5 0\n")
rk_files_test(shortest_uv ARGS apply ${PLUGIN} ${MODELS}/strip_uv.obj --select 4,12 -o out.obj EXIT 0
  OUTPUT "status: 3 vertices moved"
  FILE_MATCHES "out.obj=\nvt 0.5151515 0\n" "out.obj=\nvt 0.09090909090909091 0\n" "out.obj=\nvt 0.333 0.5\n"
  FILE_LACKS "out.obj=[0-9]\\.[0-9]*0000000[0-9]" "out.obj=0\\.515151[0-9][0-9][0-9]")
# A UTF-8 byte order mark is read past.
rk_files_test(utf8_bom ARGS apply ${PLUGIN} ${MODELS}/bom.obj --select 1,3 -o out.obj EXIT 0 OUTPUT "1 face, 4 positions")
# Bad input: one readable line naming the file and the line, exit 2.
foreach(case
    "vt_too_large|vt_too_large.obj|line 6: \"f 1/4000000000 2/1 3/1\": a face refers to texture coordinate 4000000000, more than a model can have"
    "vt_negative|vt_negative.obj|line 9: \"f 1/-5 2/1 3/1\": a face refers to texture coordinate -5, but only 4 come before it"
    "vn_negative|vn_negative.obj|line 7: \"f 1//-3 2//1 3//1\": a face refers to normal -3, but only 2 come before it"
    "utf16|utf16.obj|utf16\\.obj: is UTF-16 \\(little-endian\\) text. OBJ files are read as UTF-8"
    "nul_byte|nul_byte.obj|line 5: \"v 1 \\\\x00x 0\": a position needs three numbers")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 model)
  list(GET parts 2 pattern)
  rk_files_test(bad_${name} ARGS apply ${PLUGIN} ${MODELS}/${model} --select 1 -o out.obj EXIT 2
    OUTPUT "^rkhost: [^\n]*${pattern}\n$" KEEP out.obj ONE_LINE)
endforeach()

# Outputs that must differ from each other and from the input, refused
# before any work.
rk_files_test(same_outputs ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o x --picture x --report x EXIT 2
  OUTPUT "-o x and --picture x name the same file" LACKS "Wrote" NO_FILES x ONE_LINE)
rk_files_test(report_is_model ARGS apply ${PLUGIN} model.obj --select 2,3 --report ./model.obj EXIT 2
  SETUP "copy:model.obj=${MODELS}/quad.obj"
  OUTPUT "--report ./model.obj: is the model being read" FILE_MATCHES "model.obj=^# One textured quad" ONE_LINE)
rk_files_test(picture_folder_missing ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o out.obj --picture nowhere/p.png
  EXIT 2 OUTPUT "--picture nowhere/p.png: cannot be written: the folder nowhere/ does not exist" NO_FILES out.obj ONE_LINE)
rk_files_test(report_folder_missing ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 --report nowhere/r.json
  EXIT 2 OUTPUT "--report nowhere/r.json: cannot be written: the folder nowhere/ does not exist" ONE_LINE)
rk_files_test(demo_out_dir_missing ARGS demo --out-dir nowhere EXIT 2
  OUTPUT "^rkhost demo: --out-dir nowhere/demo_result.obj: cannot be written: the folder nowhere/ does not exist\n$" ONE_LINE)
rk_files_test(output_is_directory ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o sub EXIT 2
  SETUP "dir:sub" OUTPUT "-o sub: is a directory; an output must be a regular file" ONE_LINE)
# A material library that is not there: one warning, and the run goes on.
rk_files_test(missing_mtl ARGS apply ${PLUGIN} ${MODELS}/missing_mtl.obj --select 1,3 -o out.obj EXIT 0
  OUTPUT "warning: [^\n]*nosuch\\.mtl: material library not found" "warning: [^\n]*other\\.mtl: material library not found"
  LACKS "nosuch\\.mtl[^\n]*\n([^\n]*\n)*[^\n]*nosuch\\.mtl" FILES out.obj)

if(NOT WIN32)
  # Only regular files are read; a FIFO is named without being opened.
  rk_files_test(model_fifo ARGS apply ${PLUGIN} model.obj --select 1 -o out.obj EXIT 2 SETUP "fifo:model.obj"
    OUTPUT "^rkhost: model\\.obj: is a FIFO, not a file\n$" KEEP out.obj ONE_LINE)
  rk_files_test(model_directory ARGS apply ${PLUGIN} model.obj --select 1 EXIT 2 SETUP "dir:model.obj"
    OUTPUT "^rkhost: model\\.obj: is a directory, not a file\n$" ONE_LINE)
  rk_files_test(mtllib_fifo ARGS apply ${PLUGIN} model.obj --select 1,2 -o out.obj EXIT 2
    SETUP "copy:model.obj=${MODELS}/mtl_fifo.obj" "fifo:fifo.mtl"
    OUTPUT "model\\.obj: mtllib fifo\\.mtl: is a FIFO, not a file" KEEP out.obj ONE_LINE)
  # A texture image that is a FIFO is not opened: the picture is drawn
  # with a checker and says why.
  rk_files_test(texture_fifo ARGS apply ${PLUGIN} model.obj --select 2,3 --picture p.png EXIT 0
    SETUP "copy:model.obj=${MODELS}/quad.obj" "copy:quad.mtl=${MODELS}/quad.mtl" "fifo:checker.png"
    OUTPUT "texture: a checker through the u,v. checker\\.png cannot be read \\(is a FIFO, not a file\\)" FILES p.png)
  # On Linux a backslash in a path given on the command line is part of a
  # name; in the files a model names, it separates folders.
  rk_files_test(backslash_in_name ARGS apply ${PLUGIN} a\\b.obj --select 2,3 -o x\\y.obj EXIT 0
    SETUP "copy:a\\b.obj=${MODELS}/windows_paths.obj" "dir:lib" "copy:lib/win.mtl=${MODELS}/quad.mtl"
    OUTPUT "Wrote the model to x..y\\.obj" LACKS "warning" FILES x\\y.obj)
  # A FIFO as the destination is refused before any work, and stays a FIFO.
  rk_files_test(output_fifo ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o pipe EXIT 2 SETUP "fifo:pipe"
    OUTPUT "^rkhost apply: -o pipe: is a FIFO; an output must be a regular file\n" LACKS "Ran")
  # A symlinked destination is written through, a hard link keeps seeing
  # the file, and the mode of the file is kept.
  rk_files_test(output_symlink ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o out.obj EXIT 0
    SETUP "copy:real.obj=${MODELS}/quad.obj" "link:out.obj=real.obj" "mode:real.obj=0600"
    LINKS out.obj MODES real.obj=0600 FILE_MATCHES "real.obj=^# One textured quad" "real.obj=\nv 2 1 0\n")
  rk_files_test(output_hard_link ARGS apply ${PLUGIN} ${MODELS}/quad.obj --select 2,3 -o out.obj EXIT 0
    SETUP "copy:other.obj=${MODELS}/quad.obj" "hardlink:out.obj=other.obj" "mode:out.obj=0640"
    MODES out.obj=0640 FILE_MATCHES "other.obj=^# One textured quad" "other.obj=\nv 2 1 0\n" "out.obj=^# One textured quad")
  # rkhost as a user runs it: with an undo the model ends as it began, and
  # the written model is the file, byte for byte.
  rk_files_test(undo_keeps_bytes SHELL
    SCRIPT "set -e\nfor m in blender tools grid3 subnormal\ndo \"$0\" apply \"$1\" \"$2/$m.obj\" --select 2,3 --steps undo -o $m.obj >/dev/null\ncmp $m.obj \"$2/$m.obj\"\ndone"
    EXIT 0)
  # A write that fails (here a file size limit) names its reason and
  # leaves neither a temporary nor a changed file.
  rk_files_test(write_fails SHELL SCRIPT "ulimit -f 1 && exec \"$0\" apply \"$1\" \"$2/face_300.obj\" --select 1,300 -o out.obj"
    EXIT 2 OUTPUT "\nrkhost: out\\.obj: cannot be written: File too large\n$" KEEP out.obj)
  rk_files_test(write_fails_large SHELL
    SCRIPT "printf 'v 0.125 0.25 0.5\\n' >v\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\ndo cat v v >more && mv more v\ndone\n(echo 'v 9 9 9' && cat v && echo 'f 1 2 3') >big.obj && ulimit -f 1000 && exec \"$0\" apply \"$1\" big.obj --select 1,2 -o out.obj"
    EXIT 2 OUTPUT "\nrkhost: out\\.obj: cannot be written: File too large\n$" KEEP out.obj)
  rk_files_test(picture_fails SHELL SCRIPT "ulimit -f 1 && exec \"$0\" apply \"$1\" \"$2/grid3.obj\" --select 6,7 --picture p.png"
    EXIT 2 OUTPUT "\nrkhost: p\\.png: cannot be written: File too large\n$" NO_FILES p.png)
  rk_files_test(report_fails SHELL SCRIPT "ulimit -f 0 && exec \"$0\" apply \"$1\" \"$2/quad.obj\" --select 2,3 --report r.json"
    EXIT 2 OUTPUT "rkhost: r\\.json: cannot be written: File too large\n" NO_FILES r.json)
  # Standard output that cannot be written is an error.
  rk_files_test(stdout_fails SHELL SCRIPT "ulimit -f 0 && exec \"$0\" apply \"$1\" \"$2/quad.obj\" --select 2,3 >out.txt"
    EXIT 2 OUTPUT "^rkhost: standard output cannot be written: File too large\n$")
  # A model path that is not UTF-8 gives valid JSON; messages stay one line.
  rk_files_test(report_path_bytes SHELL
    SCRIPT "m=$(printf 'm\\377\\n.obj') && cp \"$2/quad.obj\" \"$m\" && exec \"$0\" apply \"$1\" \"$m\" --select 2,3 --report r.json"
    EXIT 0 FILE_MATCHES "r.json=\"model\": \"m\\\\udcff\\\\u000a\\.obj\"")
endif()

# Out of memory: one line naming what could not be done, its own exit
# status, and the old output as it was. (An address-space limit does not
# suit the sanitizers' shadow memory.)
if(NOT WIN32 AND NOT RK_SANITIZE)
  rk_files_test(out_of_memory SHELL
    SCRIPT "echo 'f 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1' >faces\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\ndo cat faces faces >more && mv more faces\ndone\n(echo 'v 0 0 0' && cat faces) >big.obj && ulimit -v 250000 && exec \"$0\" apply \"$1\" big.obj --select 1 -o out.obj"
    EXIT 4 OUTPUT "^rkhost: out of memory while reading big\\.obj. no output was changed\n$" KEEP out.obj)
endif()

# The same, one function at a time.
add_executable(rkhost_files_tests files_test.cpp obj_parts_test.cpp)
target_link_libraries(rkhost_files_tests PRIVATE rkhost_model GTest::gtest_main)
# The round-trip check is the fuzz target's own.
target_include_directories(rkhost_files_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(rkhost_files_tests PRIVATE "RK_MODELS=\"${MODELS}\"")
gtest_discover_tests(rkhost_files_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
