#!/usr/bin/env bash
# The README's first command on a machine with only g++ and CMake: configuring finds no
# GoogleTest and no fast_float (both are hidden from CMake here), says so, and still builds the
# program, which converts the bundled example.  Usage: bare_build_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cmake -S "$source" -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTRA_USE_FAST_FLOAT=OFF \
  >configure.log
grep -q 'GoogleTest not found: the tests are not built' configure.log
grep -q 'fast_float not used' configure.log
cmake --build build -j2 --target tra-uniformize >/dev/null
build/tra-uniformize "$source/examples/queue.tra" queue.out.tra
cmp queue.out.tra "$source/examples/queue.expected.tra"
echo "build without GoogleTest and fast_float: ok"
