#!/usr/bin/env bash
# Makes the guest's base: a Debian root file system from the distribution's
# packages (mirror and suite taken from this machine's own apt configuration) as
# an ext4 image, with its kernel and a small initrd. Usage: rootfs.sh DIR; DIR
# receives root.img, vmlinuz and initrd.img.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/guest/common.sh"
work=$1
mkdir -p "$work"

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
  echo "guest: no apt source for $VERSION_CODENAME in this machine's apt configuration" >&2
  exit 1
fi

rootfs="$work/rootfs"
rm -rf "$rootfs"
cp "$top/scripts/guest/init" "$work/init"
echo "guest: building the guest's root file system (Debian $VERSION_CODENAME) ..." >&2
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
    echo "guest: mmdebstrap failed (log: $work/mmdebstrap.log)" >&2
    exit 1
  }
cp -L "$rootfs"/boot/vmlinuz-* "$work/vmlinuz"
cp -L "$rootfs"/boot/initrd.img-* "$work/initrd.img"
# Room for the Wine prefixes the tests make (one per ctest entry); the file is sparse.
mke2fs -q -t ext4 -d "$rootfs" "$work/root.img" 24G >&2
rm -rf "$rootfs"
