#!/usr/bin/env bash
# Builds the emulated guest that runs the shipped 32-bit program under WOW64:
# a Debian root file system from the distribution's packages (mirror and suite
# taken from this machine's own apt configuration), its kernel and a small
# initrd, and a 64-bit Wine prefix made once inside the guest. The result is
# cached in build/guest/KEY/, KEY a hash of everything that goes into it, so a
# second run reuses it. Prints the folder.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/guest/common.sh"
key=$(guest_key)
dir="$guest_root/$key"
if [ -f "$dir/.ready" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$guest_root"
work="$guest_root/building-$key"
rm -rf "$work"
mkdir -p "$work"
start=$(date +%s)

# The Debian sources this machine installs from: every enabled apt source of
# its own release, as apt has them.
. /etc/os-release
sources="$work/sources"
: >"$sources.list"
: >"$sources.sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && grep -E "^deb[[:space:]].*[[:space:]]$VERSION_CODENAME([-/][a-z]+)?[[:space:]]" "$f" >>"$sources.list" || true
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas whose Suites name this release.
  awk -v rel="$VERSION_CODENAME" 'BEGIN { RS = ""; ORS = "\n\n" }
    { for (i = 1; i <= NF; i++) if ($i ~ "^" rel "(-[a-z]+)?$") { print; next } }' "$f" >>"$sources.sources"
done
mirrors=()
[ -s "$sources.list" ] && mirrors+=("$sources.list")
[ -s "$sources.sources" ] && mirrors+=("$sources.sources")
if [ ${#mirrors[@]} -eq 0 ]; then
  echo "build-image: no apt source for $VERSION_CODENAME in this machine's apt configuration" >&2
  exit 1
fi

rootfs="$work/rootfs"
cp "$top/scripts/guest/init" "$work/init"
echo "build-image: building the guest's root file system (Debian $VERSION_CODENAME) ..." >&2
# The initrd holds only the drivers that mount the root file system: small and quick to make.
mmdebstrap --variant=apt --architectures=amd64,i386 --include="$guest_packages" \
  --aptopt='Apt::Install-Recommends "false"' \
  --aptopt='Acquire::Check-Valid-Until "false"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" && printf "MODULES=list\nCOMPRESS=zstd\n" >"$1/etc/initramfs-tools/conf.d/orven"' \
  --customize-hook='printf "virtio_pci\nvirtio_blk\next4\ncrc32c_generic\n" >>"$1/etc/initramfs-tools/modules"' \
  --customize-hook='chroot "$1" update-initramfs -u -k all' \
  --customize-hook="cp '$work/init' \"\$1/orven-init\"" \
  --customize-hook='echo "/dev/vda / ext4 rw 0 1" >"$1/etc/fstab"' \
  "$VERSION_CODENAME" "$rootfs" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 || {
    tail -n 40 "$work/mmdebstrap.log" >&2
    echo "build-image: mmdebstrap failed (log: $work/mmdebstrap.log)" >&2
    exit 1
  }
cp -L "$rootfs"/boot/vmlinuz-* "$work/vmlinuz"
cp -L "$rootfs"/boot/initrd.img-* "$work/initrd.img"
# Room for the Wine prefixes the tests make (one per ctest entry); the file is sparse.
mke2fs -q -t ext4 -d "$rootfs" "$work/root.img" 24G >&2
rm -rf "$rootfs"
echo "build-image: root file system ready after $(( $(date +%s) - start )) s; making the Wine prefix in the guest ..." >&2

# The first boot makes the Wine prefix template (wineboot takes minutes under
# emulation), kept in the image for every later run.
boot_start=$(date +%s)
if ! guest_boot "$work" scripts/guest/prepare.sh "$work/prepare-console.log" 900 \
    || ! grep -q '^orven-guest: prepare ok' "$work/prepare-console.log"; then
  tail -n 60 "$work/prepare-console.log" >&2
  echo "build-image: preparing the guest failed (console: $work/prepare-console.log)" >&2
  exit 1
fi
echo "build-image: guest prepared in $(( $(date +%s) - boot_start )) s; image built in $(( $(date +%s) - start )) s" >&2
touch "$work/.ready"
rm -rf "$dir"
mv "$work" "$dir"
# Earlier images (other keys) are no longer used.
for old in "$guest_root"/*/.ready; do
  [ -e "$old" ] && [ "$(dirname "$old")" != "$dir" ] && rm -rf "$(dirname "$old")"
done
echo "$dir"
