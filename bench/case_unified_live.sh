# bench/run --case unified_live: a host booted with the unified hierarchy
# (cgroup v2), read where the kernel keeps it. cellwarden runs with its
# defaults, so it reads the kernel's own files and keeps them open between
# scrapes, as on any live host; the floor's read loop opens, reads and
# closes the same three files. The unified case reads a fixture of regular
# files instead, which every scrape must open and close.
# Sourced by bench/run after its options are parsed.

CGROUP_FILES=(/sys/fs/cgroup/cpu.stat /sys/fs/cgroup/memory.stat /sys/fs/cgroup/io.stat)
for f in "${CGROUP_FILES[@]}"; do
  [[ -r "$f" ]] || die "$f is not readable: --case unified_live needs a host booted with the unified hierarchy, with the memory and io controllers on it"
done
