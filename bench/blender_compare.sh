#!/bin/sh
# Blender and rkhost on one job, timed in the same run: the 1000x1000
# textured quad grid of bench/bench_obj.cpp (the same text; written here
# when the benchmarks have not), its first 500,500 positions (rows 0 to 499)
# selected and moved to their average with their u,v corrected, the model
# written back as OBJ. By hand only: not part of the tests or CI.
#
#   bench/blender_compare.sh [BUILD_DIR [RUNS]]
#   PIN="taskset -c 12" bench/blender_compare.sh build-rel 2
#
# Blender: `blender -b --factory-startup --python-expr`, its C++ OBJ
# importer and exporter (wm.obj_import, wm.obj_export), the vertices
# selected by index, and a scale to zero about the median point with
# "Correct Face Attributes" on (the transform's u,v correction). Blender's
# median is the mean of the selected vertices, each position once; the
# tool's average is that of the selected vertex records, one a face
# corner: the two end at nearby points, by the same work. rkhost: `rkhost
# apply` with -o, as BM_RkhostApply1M runs it.
set -eu

BUILD=${1:-build-rel}
RUNS=${2:-2}
BLENDER=${BLENDER:-blender}
PIN=${PIN:-}
BIN=$BUILD/bin

if ! command -v "$BLENDER" >/dev/null 2>&1; then
    echo "blender_compare: $BLENDER is not installed: skipped"
    exit 0
fi
if [ ! -x "$BIN/rkhost" ] || [ ! -f "$BIN/average_vertices.so" ]; then
    echo "blender_compare: no rkhost and average_vertices.so in $BIN: build first" >&2
    exit 2
fi

GRID=$BIN/bench_grid_1m.obj
POSITIONS=500500
if [ ! -f "$GRID" ]; then
    # The lines MillionFaceFile() prints, in the same formats.
    awk 'BEGIN {
        K = 1000
        for (j = 0; j <= K; ++j) for (i = 0; i <= K; ++i) printf "v %d %d 0\n", i, j
        for (j = 0; j <= K; ++j) for (i = 0; i <= K; ++i) printf "vt %.6f %.6f\n", i / K, j / K
        for (j = 0; j < K; ++j) for (i = 0; i < K; ++i) {
            a = j * (K + 1) + i + 1
            printf "f %d/%d %d/%d %d/%d %d/%d\n", a, a, a + 1, a + 1, a + K + 2, a + K + 2, a + K + 1, a + K + 1
        }
    }' > "$GRID"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM

SCRIPT='
import bpy, os, time
source, target, count = os.environ["RK_IN"], os.environ["RK_OUT"], int(os.environ["RK_POSITIONS"])
t = time.perf_counter()
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.wm.obj_import(filepath=source)
loaded = time.perf_counter()
obj = bpy.context.selected_objects[0]
bpy.context.view_layer.objects.active = obj
mesh = obj.data
mesh.vertices.foreach_set("select", [True] * count + [False] * (len(mesh.vertices) - count))
settings = bpy.context.scene.tool_settings
settings.use_transform_correct_face_attributes = True
settings.transform_pivot_point = "MEDIAN_POINT"
bpy.ops.object.mode_set(mode="EDIT")
bpy.ops.mesh.select_mode(type="VERT")
bpy.ops.transform.resize(value=(0, 0, 0))
bpy.ops.object.mode_set(mode="OBJECT")
moved = time.perf_counter()
bpy.ops.wm.obj_export(filepath=target, export_materials=False, export_normals=False, export_uv=True)
written = time.perf_counter()
print("blender_compare: %d vertices, %d selected; import %.2f s, select and move %.2f s, export %.2f s"
      % (len(mesh.vertices), count, loaded - t, moved - loaded, written - moved))
'

now() { date +%s.%N; }

echo "blender_compare: $GRID, positions 1-$POSITIONS, ${PIN:-no pinning}"
run=1
while [ "$run" -le "$RUNS" ]; do
    start=$(now)
    RK_IN=$GRID RK_OUT=$WORK/blender.obj RK_POSITIONS=$POSITIONS \
        $PIN "$BLENDER" -b --factory-startup --python-exit-code 1 --python-expr "$SCRIPT" > "$WORK/blender.log" 2>&1 ||
        { cat "$WORK/blender.log" >&2; exit 1; }
    middle=$(now)
    $PIN "$BIN/rkhost" apply "$BIN/average_vertices.so" "$GRID" --select 1-$POSITIONS -o "$WORK/rkhost.obj" \
        > "$WORK/rkhost.log" 2>&1 || { cat "$WORK/rkhost.log" >&2; exit 1; }
    end=$(now)
    grep '^blender_compare:' "$WORK/blender.log" || true
    awk -v run="$run" -v a="$start" -v b="$middle" -v c="$end" 'BEGIN {
        printf "run %d: blender %.2f s, rkhost apply %.2f s: rkhost %.1fx faster\n", run, b - a, c - b, (b - a) / (c - b)
    }'
    run=$((run + 1))
done
