#!/usr/bin/env bash
# Instructions per selected record for one run of the tool, counted by
# callgrind inside rksStartTool only (or inside rksUndo with
# RK_CALLGRIND_CALL=rksUndo): repeatable on a noisy machine.
#   bench/callgrind.sh [BUILD_DIR] [K...]
set -euo pipefail
build="${1:-build}"
shift || true
sizes=("${@:-50 158 500}")
for k in ${sizes[@]}; do
  out=$(mktemp)
  line=$(valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="${RK_CALLGRIND_CALL:-rksStartTool}" \
           "$build/bin/rk_run_once" "$k" 2>/dev/null)
  selected=$(sed -n 's/.*selected \([0-9]*\):.*/\1/p' <<<"$line")
  total=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$out")
  rm -f "$out"
  awk -v k="$k" -v s="$selected" -v t="$total" \
    'BEGIN { printf "k=%-5d selected=%-8d instructions=%-12d per selected record=%.1f\n", k, s, t, t / s }'
done
