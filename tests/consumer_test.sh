#!/usr/bin/env bash
# The library as other projects use it: installs the project to a temporary prefix, static and
# then shared, builds examples/consumer against the installed CMake package (and once more by
# pkg-config alone), runs it, and compares what it writes and prints with the command line's
# output. Usage: consumer_test.sh SOURCE_DIR TOOL VERSION
set -euo pipefail
source=$1
tool=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A chain with absorbing states, interleaved lines and a diagonal line, the same chain in the
# explicit format (states from 0), and the bundled example.
printf 'STATES 5\nTRANSITIONS 6\n1 2 0.5\n2 3 1.25\n1 3 2\n3 3 0.5\n3 1 1e-3\n2 1 3\n' >chain.tra
printf '5 6\n0 1 0.5\n1 2 1.25\n0 2 2\n2 2 0.5\n2 0 1e-3\n1 0 3\n' >explicit.tra
cp "$source/examples/queue.tra" queue.tra
inputs="chain explicit queue"
for input in $inputs; do
  "$tool" -q "$input.tra" "$input.want.tra"
  "$tool" -q --digits 17 "$input.tra" "$input.17.tra"
  # The rows of the 17-digit output, each in the order of the file: the consumer's matrix.
  header=3
  [ "$input" = explicit ] && header=2
  { echo "q $("$tool" --json --check "$input.tra" | sed 's/.*"q": \([^,]*\),.*/\1/')"
    tail -n +$header "$input.17.tra" | sort -s -n -k1,1; } >"$input.rows"
done

for shared in OFF ON; do
  echo "== the library installed with BUILD_SHARED_LIBS=$shared"
  cmake -S "$source" -B "lib-$shared" -DCMAKE_BUILD_TYPE=Release -DTRA_BUILD_TESTS=OFF \
    -DTRA_BUILD_PYTHON=OFF -DBUILD_SHARED_LIBS=$shared >/dev/null
  cmake --build "lib-$shared" -j2 >/dev/null
  cmake --install "lib-$shared" --prefix "$work/prefix-$shared" >/dev/null
  if [ "$shared" = ON ]; then
    # A versioned soname, and the names that point to it.
    lib=$(find "prefix-$shared" -name "libtra_uniformize.so.$version")
    [ -n "$lib" ]
    objdump -p "$lib" | grep -q "SONAME *libtra_uniformize.so.${version%.*}$"
    [ -L "${lib%.$version}" ] && [ -L "${lib%.*}" ]
    bash "$source/tests/public_interface_check.sh" "$work/prefix-$shared"
  fi
  cmake -S "$source/examples/consumer" -B "consumer-$shared" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/prefix-$shared" >/dev/null
  cmake --build "consumer-$shared" >/dev/null
  for input in $inputs; do
    LD_LIBRARY_PATH="$work/prefix-$shared/lib" "consumer-$shared/consumer" "$input.tra" \
      "$input.out.tra" >"$input.printed" 2>consumer.err
    grep -qx "consumer: tra_uniformize $version" consumer.err
    cmp "$input.out.tra" "$input.want.tra"
    cmp "$input.printed" "$input.rows"
  done
  # A failure comes back as a value with its file and line.
  printf 'STATES 2\nTRANSITIONS 1\n1 3 1\n' >bad.tra
  if "consumer-$shared/consumer" bad.tra bad.out.tra 2>bad.err; then exit 1; fi
  grep -qx 'consumer: bad.tra:3: state 3 is outside 1..2' bad.err
  [ ! -e bad.out.tra ]
  # A version of the package that this one does not satisfy is not taken.
  rm -rf too-new && cp -r "$source/examples/consumer" too-new
  sed -i 's/find_package(tra_uniformize [0-9.]* /find_package(tra_uniformize 1.0 /' too-new/CMakeLists.txt
  if cmake -S too-new -B "too-new-$shared" -DCMAKE_PREFIX_PATH="$work/prefix-$shared" \
    >too-new.log 2>&1; then exit 1; fi
  grep -q 'compatible with requested version "1.0"' too-new.log
  # The example under AddressSanitizer and UndefinedBehaviorSanitizer, on both numberings: any
  # report ends it with an error.
  if [ "$shared" = OFF ]; then
    cmake -S "$source/examples/consumer" -B consumer-sanitized -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_PREFIX_PATH="$work/prefix-$shared" \
      -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
    cmake --build consumer-sanitized >/dev/null
    for input in chain explicit; do
      consumer-sanitized/consumer "$input.tra" "$input.san.tra" >"$input.san.printed"
      cmp "$input.san.printed" "$input.rows"
    done
  fi
  # pkg-config alone, with and without --static, whichever the library.
  for static in "" --static; do
    flags=$(PKG_CONFIG_PATH="$work/prefix-$shared/lib/pkgconfig" pkg-config --cflags --libs \
      $static tra_uniformize)
    g++ -std=c++20 -O1 -o "pc-consumer-$shared" "$source/examples/consumer/consumer.cpp" $flags
    LD_LIBRARY_PATH="$work/prefix-$shared/lib" "./pc-consumer-$shared" queue.tra pc.out.tra \
      >pc.printed 2>/dev/null
    cmp pc.printed queue.rows
  done
done
echo "the installed library, static and shared, converts as the command line does: ok"
