# rkhost validate for a plug-in developer: the list of checks, chosen and
# skipped checks, several plug-ins, in-process runs, --json, and the fuzzer
# of host-call sequences.

# Plug-ins that pass every fixed check, each with a fault that only a
# sequence of host calls shows.
rk_add_plugin_kinds(sequence plugins/sequence_plugin.cpp SEQUENCE_FAULT SEQUENCE_TARGETS
  many_records redo_leak seven_corners third_malloc)
add_dependencies(rkhost ${SEQUENCE_TARGETS})
