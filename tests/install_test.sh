#!/usr/bin/env bash
# Installs the build into a fresh prefix and makes the Debian packages, and checks both: the
# program, its compressed manual page, the licence as the copyright file, a package of the tool
# that lintian finds no error in, with a stripped program and dependencies computed from it, and
# a development package with the library's headers, static library and package files.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/tra-uniformize"
gzip -t "$work/prefix/share/man/man1/tra-uniformize.1.gz"
cmp "$work/prefix/share/doc/tra-uniformize/copyright" "$(dirname "$0")/../LICENSE"
test "$("$work/prefix/bin/tra-uniformize" --version | head -n 1)" = "tra-uniformize $version"
# The Python package, where the build has it, where this prefix's Python takes packages from.
if [ -d "$build/python/tra_uniformize" ]; then
  package=$(find "$work/prefix" -name _native.*.so -path '*/tra_uniformize/*')
  site=$(dirname "$(dirname "$package")")
  for file in __init__.py __init__.pyi py.typed; do test -f "$site/tra_uniformize/$file"; done
  python=$(sed -n 's/^TRA_PYTHON_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
  shape=$(cd "$work" && PYTHONPATH="$site" "$python" -c "import tra_uniformize as t
P, info = t.load('$(dirname "$0")/../examples/queue.tra'); print(P.shape, info['q'], t.__file__)")
  [ "$shape" = "(6, 6) 6.0 $site/tra_uniformize/__init__.py" ] || { echo "python: $shape"; exit 1; }
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/tra-uniformize_*.deb)
dev=$(ls "$work"/package/libtra-uniformize-dev_*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/tra-uniformize ./usr/share/man/man1/tra-uniformize.1.gz \
  ./usr/share/doc/tra-uniformize/copyright ./usr/share/doc/tra-uniformize/changelog.gz; do
  grep -q " $file\$" <<<"$contents" || { echo "the package lacks $file"; exit 1; }
done
test "$(dpkg-deb -f "$deb" Version)" = "$version"
# (grep -q in a pipe may close it early, and pipefail would count that as a failure.)
description=$(dpkg-deb -f "$deb" Description)
grep -q 'uniformized discrete-time chains' <<<"$description"
depends=$(dpkg-deb -f "$deb" Depends)
grep -Eq 'libc6 \(>= 2\.[0-9]+\)' <<<"$depends" || { echo "Depends: $depends"; exit 1; }

dpkg-deb -x "$deb" "$work/unpacked"
sections=$(readelf -S "$work/unpacked/usr/bin/tra-uniformize")
if grep -Eq '\.symtab|\.debug' <<<"$sections"; then
  echo "the packaged program is not stripped"
  exit 1
fi

dev_contents=$(dpkg-deb -c "$dev")
for file in ./usr/include/tra_uniformize/tra_uniformize.hpp ./usr/include/tra_uniformize/version.hpp \
  ./usr/lib/libtra_uniformize.a ./usr/lib/cmake/tra_uniformize/tra_uniformizeConfig.cmake \
  ./usr/lib/cmake/tra_uniformize/tra_uniformizeConfigVersion.cmake \
  ./usr/lib/pkgconfig/tra_uniformize.pc ./usr/share/doc/libtra-uniformize-dev/copyright; do
  grep -q " $file\$" <<<"$dev_contents" || { echo "the development package lacks $file"; exit 1; }
done
if grep -q 'usr/include' <<<"$contents"; then
  echo "the tool's package holds the development files"
  exit 1
fi

report=$(lintian --tag-display-limit 0 "$deb" "$dev" 2>&1 || true)
if grep -q '^E: ' <<<"$report"; then
  echo "lintian:"
  echo "$report"
  exit 1
fi
echo "install and package: ok"
