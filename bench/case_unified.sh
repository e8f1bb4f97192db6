# bench/run --case unified: the unified layout (cgroup v2). cellwarden reads
# a fixture tree through cgroup_root (a memory.stat of 40 keys, an io.stat of
# four devices); the floor's read loop reads the same three files.
# Sourced by bench/run after its options are parsed.

UNIFIED_ROOT="$HERE/testdata/unified"
CGROUP_FILES=("$UNIFIED_ROOT/cpu.stat" "$UNIFIED_ROOT/memory.stat" "$UNIFIED_ROOT/io.stat")
CELLWARDEN_EXTRA_CONFIG="cgroup_root: $UNIFIED_ROOT"
