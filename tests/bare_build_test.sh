#!/usr/bin/env bash
# The README's first command on a machine with only g++ and CMake: configuring finds no
# GoogleTest, no fast_float, no compression library and no pybind11 (all hidden from CMake
# here), says so,
# and still builds the program, which converts the bundled example and says which compressed
# inputs and outputs it cannot handle.  Usage: bare_build_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cmake -S "$source" -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTRA_USE_FAST_FLOAT=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_zstd=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibLZMA=ON -DCMAKE_DISABLE_FIND_PACKAGE_BZip2=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON \
  >configure.log
grep -q 'GoogleTest not found: the tests are not built' configure.log
grep -q 'fast_float not used' configure.log
grep -q 'UMB files left out of this build (install nlohmann-json3-dev)' configure.log
grep -q 'the Python module is left out: .* needs Python.s headers and pybind11 (install python3-dev and pybind11-dev)' configure.log
grep -q 'compressed formats left out of this build: gzip (install zlib1g-dev), zstd (install libzstd-dev), xz (install liblzma-dev), bzip2 (install libbz2-dev)' configure.log
cmake --build build -j2 --target tra-uniformize >/dev/null
build/tra-uniformize "$source/examples/queue.tra" queue.out.tra
cmp queue.out.tra "$source/examples/queue.expected.tra"
# A compressed input or output is refused, naming the format, with nothing written.
printf '\x28\xb5\x2f\xfd\x24\x00' >in.zst
status=0
build/tra-uniformize in.zst out.tra >stdout.txt 2>stderr.txt || status=$?
[ "$status" = 1 ]
grep -qx 'tra-uniformize: in.zst: the input is zstd-compressed, and this build cannot read zstd (it was built without its library)' stderr.txt
[ ! -e out.tra ]
status=0
build/tra-uniformize "$source/examples/queue.tra" out.gz >stdout.txt 2>stderr.txt || status=$?
[ "$status" = 1 ]
grep -qx 'tra-uniformize: out.gz: this build cannot write gzip (it was built without its library)' stderr.txt
[ ! -e out.gz ]
status=0
build/tra-uniformize "$source/examples/queue.tra" OUT.BZ2 >stdout.txt 2>stderr.txt || status=$?
[ "$status" = 1 ]
grep -qx 'tra-uniformize: OUT.BZ2: this build cannot write bzip2 (it was built without its library)' stderr.txt
[ ! -e OUT.BZ2 ]
# A UMB input is refused by name, as is a UMB output.
printf '{}' >index.json
tar --format=ustar -cf in.umb index.json
status=0
build/tra-uniformize in.umb out.tra >stdout.txt 2>stderr.txt || status=$?
[ "$status" = 1 ]
grep -qx 'tra-uniformize: in.umb: the input is a UMB file, and this build cannot read UMB (it was built without nlohmann-json)' stderr.txt
[ ! -e out.tra ]
status=0
build/tra-uniformize "$source/examples/queue.tra" out.umb >stdout.txt 2>stderr.txt || status=$?
[ "$status" = 1 ]
grep -qx 'tra-uniformize: out.umb: this build cannot write UMB (it was built without nlohmann-json)' stderr.txt
[ ! -e out.umb ]
echo "build without GoogleTest, fast_float and compression and JSON libraries: ok"
