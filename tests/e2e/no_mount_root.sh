#!/bin/sh
# Starts $TAVRO_LAUNCHER_BIN with the given arguments in a root folder that is
# not a mount point, as in some containers: there the web view's sandbox
# (bubblewrap) cannot start. Every top-level folder of the real root is bound
# into an empty folder (in a mount namespace of its own, so nothing is seen
# outside it) and the launcher runs chrooted there. Needs root.
set -eu
root=$TAVRO_NO_MOUNT_ROOT
exec unshare --mount --propagation private -- sh -c '
  root=$1; shift
  for entry in /*; do
    name=${entry#/}
    if [ -L "$entry" ]; then
      ln -sfn "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
      mkdir -p "$root/$name"
      mount --rbind "$entry" "$root/$name"
    fi
  done
  exec chroot "$root" "$TAVRO_LAUNCHER_BIN" "$@"
' sh "$root" "$@"
