#!/usr/bin/env bash
# Runs a command as root in a throwaway copy of this machine: the root file system under a
# writable layer kept in WORK, in a mount namespace of its own, so that installing a package
# changes nothing outside WORK. WORK/share is seen inside as /mnt. Run it through
# `unshare --mount --propagation private`; a later run on the same WORK sees what earlier runs left.
#   throwaway_root.sh WORK command [args...]
set -euo pipefail
work="$1"
shift
root="$work/root"
mkdir -p "$work/upper" "$work/scratch" "$work/share" "$root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$root"; then
  echo "throwaway_root: this machine does not allow overlay mounts" >&2
  exit 77
fi
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
done
mount --bind "$work/share" "$root/mnt"
exec chroot "$root" "$@"
