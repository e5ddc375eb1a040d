#!/usr/bin/env bash
# Builds the emulated guest that runs the shipped 32-bit program under WOW64, in
# two cached steps under build/guest/, each keyed by a hash of what goes into it:
#   base-KEY/  the Debian root file system, kernel and initrd (rootfs.sh);
#   KEY/       a copy of the base booted once to make the Wine prefix template
#              (wineboot takes minutes under emulation), kept for every later run.
# A second run reuses both. Prints the folder of the finished guest.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/guest/common.sh"
base_key=$(guest_base_key)
key=$(guest_key)
base="$guest_root/base-$base_key"
dir="$guest_root/$key"
if [ -f "$dir/.ready" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$guest_root"
start=$(date +%s)

if [ ! -f "$base/.ready" ]; then
  rm -rf "$base.building"
  bash "$top/scripts/guest/rootfs.sh" "$base.building"
  touch "$base.building/.ready"
  rm -rf "$base"
  mv "$base.building" "$base"
  echo "guest: root file system built in $(( $(date +%s) - start )) s" >&2
fi

work="$dir.building"
rm -rf "$work"
mkdir -p "$work"
cp --sparse=always "$base/root.img" "$work/root.img"
cp "$base/vmlinuz" "$base/initrd.img" "$work/"
echo "guest: making the Wine prefix in the guest ..." >&2
boot_start=$(date +%s)
if ! guest_boot "$work" scripts/guest/prepare.sh "$work/prepare-console.log" 1800 \
    || ! grep -q '^orven-guest: prepare ok' "$work/prepare-console.log"; then
  tail -n 60 "$work/prepare-console.log" >&2
  echo "guest: preparing the guest failed (console: $work/prepare-console.log)" >&2
  exit 1
fi
echo "guest: Wine prefix made in $(( $(date +%s) - boot_start )) s; guest ready after $(( $(date +%s) - start )) s" >&2
touch "$work/.ready"
rm -rf "$dir"
mv "$work" "$dir"
# Guests and bases of other keys are no longer used.
for old in "$guest_root"/*/.ready; do
  old=$(dirname "$old")
  [ "$old" = "$dir" ] || [ "$old" = "$base" ] || rm -rf "$old"
done
echo "$dir"
