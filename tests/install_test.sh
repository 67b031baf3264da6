#!/usr/bin/env bash
# Installs the build into a fresh prefix and makes the Debian package, and checks both hold the
# program and its manual page.  Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/tra-uniformize"
test -f "$work/prefix/share/man/man1/tra-uniformize.1"
test "$("$work/prefix/bin/tra-uniformize" --version)" = "tra-uniformize $version"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/tra-uniformize$' <<<"$contents"
grep -q ' ./usr/share/man/man1/tra-uniformize.1$' <<<"$contents"
test "$(dpkg-deb -f "$deb" Version)" = "$version"
# (grep -q in a pipe may close it early, and pipefail would count that as a failure.)
description=$(dpkg-deb -f "$deb" Description)
grep -q 'uniformized discrete-time chains' <<<"$description"
echo "install and package: ok"
