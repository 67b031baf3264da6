#!/usr/bin/env bash
# The public interface as installed under PREFIX, checked from outside:
# - the shared library exports only names that the public headers declare (functions, classes
#   and their vtables and type information, all in namespace tra): an internal name exported by
#   mistake, or one of the standard library's, fails;
# - each public header compiles alone, in C++17 and in C++20, without a warning.
# Usage: public_interface_check.sh PREFIX
set -euo pipefail
prefix=$1
headers=$(find "$prefix/include/tra_uniformize" -name '*.hpp' | sort)
lib=$(find "$prefix" -name 'libtra_uniformize.so.*.*.*' | head -n 1)
[ -n "$lib" ] && [ -n "$headers" ]

exported=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
[ -n "$exported" ]
status=0
while IFS= read -r symbol; do
  # "tra::v0_2::read_matrix(...)", "vtable for tra::v0_2::transition_sink", ...
  name=${symbol#typeinfo name for }
  name=${name#typeinfo for }
  name=${name#vtable for }
  if [[ ! $name =~ ^tra::v[0-9]+_[0-9]+::([A-Za-z_][A-Za-z0-9_]*) ]]; then
    echo "exported, but outside the public namespace (tra::vX_Y): $symbol"
    status=1
    continue
  fi
  word=${BASH_REMATCH[1]}
  if ! grep -qw -- "$word" $headers; then
    echo "exported, but declared in no public header: $symbol"
    status=1
  fi
done <<<"$exported"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for header in $headers; do
  for standard in c++17 c++20; do
    echo "#include <tra_uniformize/$(basename "$header")>" >"$work/alone.cpp"
    if ! g++ -std=$standard -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      -I "$prefix/include" "$work/alone.cpp" 2>"$work/errors"; then
      echo "$(basename "$header") does not compile alone in $standard:"
      cat "$work/errors"
      status=1
    fi
  done
done
[ $status = 0 ] && echo "the public interface: $(wc -l <<<"$exported") exported names, all declared in the public headers; each header compiles alone in C++17 and C++20"
exit $status
