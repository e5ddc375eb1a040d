# Shared by the guest scripts (sourced): where the guest lives and how it boots.
# top: the project folder; the guest image is cached under build/guest/, keyed by
# everything that goes into it.
guest_root="$top/build/guest"
# What the guest's root file system holds: a kernel whose 32-bit support is on,
# 64-bit and 32-bit Wine (a 64-bit prefix then runs 32-bit programs under WOW64,
# as 64-bit Windows does), ctest for the 32-bit test entries, and iproute2 for
# the loopback interface the tests' sockets use.
guest_packages="linux-image-amd64,initramfs-tools,zstd,kmod,mount,iproute2,wine,wine64,wine32:i386,libwine:i386,cmake"
# Where the guest keeps its Wine prefixes (on its own disk, not on the share):
# 64-bit prefixes, where the 32-bit programs run under WOW64 as on 64-bit
# Windows, and beside them 32-bit prefixes (no syswow64, no WOW64), as on 32-bit
# Windows. The test programs name the first folder; the second pass of the
# guest stage binds the second over it.
guest_wine_root=/var/lib/orven-wine
guest_wine_root32=/var/lib/orven-wine32

# The base (root file system, kernel, initrd) and the prepared guest are cached
# under keys that change with whatever goes into them.
guest_base_key() {
  { echo "$guest_packages"
    . /etc/os-release && echo "$VERSION_CODENAME"
    cat "$top/scripts/guest/rootfs.sh" "$top/scripts/guest/init"
  } | sha256sum | cut -c1-16
}
guest_key() {
  { guest_base_key
    echo "$guest_wine_root $guest_wine_root32"
    cat "$top/scripts/guest/build-image.sh" "$top/scripts/guest/prepare.sh" "$top/scripts/prepare-wine.sh"
  } | sha256sum | cut -c1-16
}

# guest_boot DIR JOB LOG TIMEOUT [qemu options...]: boots the image in DIR with
# the project folder shared, runs JOB (a path under the project folder) as the
# guest's only task and waits for the power-off. The console goes to LOG. A boot
# that is not over after TIMEOUT seconds is ended. Returns qemu's status (124 on
# the time-out).
guest_boot() {
  local dir=$1 job=$2 log=$3 limit=$4
  shift 4
  # TCG (no KVM on these machines). SMAP must be off: with it QEMU 7.2's TCG
  # oopses every Wine process in the guest.
  timeout -k 10 "$limit" qemu-system-x86_64 -accel tcg,thread=multi -cpu max,-smap -smp 2 -m 4G \
    -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
    -append "console=ttyS0 root=/dev/vda rw loglevel=4 init=/orven-init orven.top=$top orven.job=$job" \
    -drive "file=$dir/root.img,format=raw,if=virtio,cache=unsafe" \
    -virtfs "local,path=$top,mount_tag=project,security_model=none" \
    -display none -serial stdio -monitor none -nic none -no-reboot "$@" \
    </dev/null >"$log" 2>&1
}
