#!/usr/bin/env bash
# The release takes its time stamp and commit from Git, and refuses to go on when
# Git cannot read the checkout, as in CI's Linux container, where the checkout
# belongs to another user than the one who runs the job: made here with a checkout
# given to the user nobody. Marked safe.directory, the same checkout is read.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "stamp_test: skipped: giving the checkout another owner needs root"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tree="$tmp/tree"
mkdir -p "$tree/scripts" "$tmp/home"
cp "$top/scripts/release.sh" "$tree/scripts/"
# Git's own settings only: none of this machine's (a safe.directory = * among them).
export HOME="$tmp/home" GIT_CONFIG_NOSYSTEM=1
git -C "$tree" init -q &&
  git -C "$tree" -c user.name=t -c user.email=t@t add scripts &&
  git -C "$tree" -c user.name=t -c user.email=t@t commit -qm tree || exit 1
chown -R nobody "$tree"
failed=0
out=$(bash "$tree/scripts/release.sh" 2>&1)
rc=$?
if [ $rc -eq 0 ] || ! grep -q "release: Git cannot read the checkout $tree" <<<"$out"; then
  echo "stamp_test: a checkout Git refuses to read was not refused (exit code $rc):"
  echo "$out"
  failed=1
fi
git config --global --add safe.directory "$tree"
# Past the stamp the release builds, which this tree of one script cannot.
out=$(bash "$tree/scripts/release.sh" 2>&1)
if grep -q "Git cannot read" <<<"$out"; then
  echo "stamp_test: the checkout marked safe was refused too:"
  echo "$out"
  failed=1
fi
[ $failed -eq 0 ] && echo "stamp_test: a checkout Git refuses stops the release; marked safe, it is read"
exit $failed
