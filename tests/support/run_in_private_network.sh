#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, holding only the
# loopback interface, so that it can bind a port a protocol fixes (the radio
# plugin's 127.0.0.1:47391) whatever other programs on the machine hold.
# It also gets a mount namespace of its own, so that what it mounts (the
# power-cut tests' disks) goes with it, however it ends.
# The program learns it from TAVRO_PRIVATE_NETWORK=1. Making a namespace
# takes root: without it the program runs as it is, and the tests that need
# the fixed port skip.
#
#   run_in_private_network.sh [--wine PREFIX] PROGRAM [ARGUMENT...]
#
# --wine PREFIX: Windows programs started inside get a wineserver of their
# own, so their sockets and named pipes live in the namespace too (wine
# makes sockets in its server, and a wine program finds the server of its
# prefix through /tmp/.wine-UID). That folder is private to the namespace,
# and PREFIX is seen through an overlay whose writes stay in memory, so the
# shared prefix is never written by two servers. The private server and its
# programs are stopped when PROGRAM ends.
set -euo pipefail

wine_prefix=
if [[ ${1-} == --wine ]]; then
  wine_prefix=$2
  shift 2
fi

if [[ ${TAVRO_IN_PRIVATE_NETWORK-} != 1 ]]; then
  if unshare --net --mount true 2>/dev/null; then
    export TAVRO_IN_PRIVATE_NETWORK=1
    exec unshare --net --mount --propagation private -- "$0" ${wine_prefix:+--wine "$wine_prefix"} "$@"
  fi
  exec "$@"
fi
unset TAVRO_IN_PRIVATE_NETWORK

ip link set lo up

if [[ -n $wine_prefix ]]; then
  export WINEPREFIX=$wine_prefix
  # Wine refuses a server folder that others can enter, the one under the
  # mount included.
  server_dir=/tmp/.wine-$(id -u)
  mkdir -p -m 0700 "$server_dir"
  mount -t tmpfs -o mode=0700 tavro-wine "$server_dir"
  if [[ -d $wine_prefix ]]; then
    overlay=$server_dir/prefix-overlay
    mkdir -p "$overlay/upper" "$overlay/work"
    mount -t overlay tavro-wine-prefix \
      -o "lowerdir=$wine_prefix,upperdir=$overlay/upper,workdir=$overlay/work" "$wine_prefix"
  fi
fi

export TAVRO_PRIVATE_NETWORK=1
status=0
"$@" || status=$?

if [[ -n $wine_prefix ]]; then
  wineserver -k </dev/null >/dev/null 2>&1 || true
fi
exit "$status"
