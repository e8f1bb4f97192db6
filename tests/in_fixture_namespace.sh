#!/bin/sh
# Runs a command in a private mount namespace where the cgroup controller
# folders the service reads are replaced by a fixture's folders.
#   in_fixture_namespace.sh FIXTURE_ROOT [SRC:DST ...] -- COMMAND [ARGS...]
# FIXTURE_ROOT holds cpuacct/, memory/ and blkio/. Each SRC:DST pair is one
# more bind mount (a temporary /var/log, say). Needs root.
set -e
fixture=$1
shift
exec unshare --mount --propagation private /bin/sh -c '
  set -e
  fixture=$1; shift
  while [ "$1" != "--" ]; do
    mkdir -p "${1#*:}"
    mount --bind "${1%%:*}" "${1#*:}"
    shift
  done
  shift
  # Machines without the v1 controller folders get a scratch root to bind onto.
  if [ ! -d /sys/fs/cgroup/cpuacct ] || [ ! -d /sys/fs/cgroup/memory ] || [ ! -d /sys/fs/cgroup/blkio ]; then
    mount -t tmpfs cellwarden-fixture /sys/fs/cgroup
    mkdir -p /sys/fs/cgroup/cpuacct /sys/fs/cgroup/memory /sys/fs/cgroup/blkio
  fi
  for c in cpuacct memory blkio; do
    mount --bind "$fixture/$c" "/sys/fs/cgroup/$c"
  done
  exec "$@"
' sh "$fixture" "$@"
