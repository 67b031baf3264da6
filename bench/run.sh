#!/usr/bin/env bash
# Benchmarks the converter on generated chains and prints one table of figures from one run.
#
#   bash bench/run.sh [DATA_DIR]        (default /tmp/tra-bench; needs about 7 GB there)
#
# The files: plain (rates of up to six decimals), mixed (every number form and spacing), g12 and
# g17 (rates as model checkers export them, "%.12g" and "%.17g"), own (the tool's own output of
# g12), tandem (a tandem queue of 8.4M states and 29.4M lines with small integer rates), g12x
# (g12 in the explicit format, states from 0).
# For each benchmark file: the median wall and processor (user + system) time of 5 runs with 1, 2
# and 4 threads (taking turns), transitions per second, input MB/s and peak resident memory; the
# stdio baseline (bench/stdio_baseline.cpp) and the I/O floor (the input read twice with cat,
# and a file of the output's size written with cat); then the ratios. Then the processor time of
# the thread that runs the ordered stages (with perf, where it can record), the whole run on the
# plain file with 12 and 17 digits and the shortest texts, g12 read and written in each format
# (tra, explicit, Matrix Market), the g12 file compressed (zstd, gzip,
# xz, bzip2; with 1, 2 and 4 threads) and through a pipe from each format's own tool, the cost
# of syncing a replaced output, the memory check (4,000,000 states with 1 and with 5 lines
# each), the micro-benchmarks, and the randomized comparison of number reading and writing with
# the C library (NUMBER_CHECK_COUNT doubles, default 100,000,000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
data=${1:-/tmp/tra-bench}
runs=5

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRA_BUILD_TESTS=OFF \
  -DTRA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j2 >/dev/null
tool="$build/tra-uniformize"
baseline="$build/bench/stdio_baseline"
mkdir -p "$data"

make_file() {  # name kind states lines_per_state
  [ -s "$data/$1.tra" ] || "$build/bench/make_chain" "$2" "$3" "$4" >"$data/$1.tra"
}
make_file plain plain 1000000 10
make_file mixed mixed 1000000 10
make_file g12 g12 1000000 10
make_file g17 g17 1000000 10
[ -s "$data/tandem.tra" ] || "$build/bench/make_chain" tandem 2897 >"$data/tandem.tra"
# The tool's own output of the g12 file, fed back: rates of 12 digits, diagonal lines first.
[ -s "$data/own.tra" ] || "$tool" "$data/g12.tra" "$data/own.tra" >/dev/null
# The g12 chain in the explicit format: "<states> <transitions>", states numbered from 0.
[ -s "$data/g12x.tra" ] || awk 'NR == 1 { n = $2; next } NR == 2 { print n, $2; next }
  { $1 = $1 - 1; $2 = $2 - 1; print }' "$data/g12.tra" >"$data/g12x.tra"
make_file states1 plain 4000000 1
make_file states5 plain 4000000 5

# Outputs are written as new files: where $fresh names a file, it is removed before each run,
# untimed. (Replacing a file adds the file system's removal of the old one to the run, the same
# for every program and number of threads: 0.13 to 0.15 s for the 340 MB output of g12 on an
# ext4 mounted with discard. The table "output replaced" measures it.)
fresh=
# Runs a command $runs times; prints "median_seconds peak_kb".
measure() {
  local times=() peak=0 line
  for _ in $(seq "$runs"); do
    [ -z "$fresh" ] || rm -f "$fresh"
    /usr/bin/time -o "$data/time.txt" -f "%e %M" "$@" >/dev/null 2>&1
    line=$(tail -n 1 "$data/time.txt")
    times+=("${line% *}")
    ((${line#* } > peak)) && peak=${line#* }
  done
  printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")" "$peak"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -r)"
echo
# Runs a command $runs times; prints "median_wall median_cpu peak_kb" (cpu: user + system).
measure_cpu() {
  local walls=() cpus=() peak=0 line
  for _ in $(seq "$runs"); do
    [ -z "$fresh" ] || rm -f "$fresh"
    /usr/bin/time -o "$data/time.txt" -f "%e %U %S %M" "$@" >/dev/null 2>&1
    read -r w u s m < <(tail -n 1 "$data/time.txt")
    walls+=("$w")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')")
    ((m > peak)) && peak=$m
  done
  printf '%s %s %s\n' "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")" \
    "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")" "$peak"
}

echo "| file | program | threads | median wall s | user+sys s | transitions/s | input MB/s | peak RSS MiB | against |"
echo "|---|---|---|---|---|---|---|---|---|"
for name in plain mixed g12 g17 own tandem; do
  in="$data/$name.tra"
  out="$data/$name.out.tra"
  lines=$(($(wc -l <"$in") - 2))
  mb=$(awk -v b="$(stat -c %s "$in")" 'BEGIN { printf "%.1f", b / 1e6 }')
  "$tool" "$in" "$out" >/dev/null
  row() {  # program threads seconds cpu_seconds peak against
    awk -v p="$1" -v j="$2" -v t="$3" -v c="$4" -v m="$5" -v n="$lines" -v mb="$mb" -v f="$name" \
      -v s="$6" 'BEGIN { printf "| %s | %s | %s | %.2f | %s | %.1fM | %.0f | %.1f | %s |\n", f, p, j, t, c, n / t / 1e6, mb / t, m / 1024, s }'
  }
  # The threads take turns, run by run, so that the machine's moods fall on each alike.
  declare -A t_j c_j m_j
  for threads in 1 2 4; do : >"$data/time.$threads"; done
  for _ in $(seq "$runs"); do
    for threads in 1 2 4; do
      rm -f "$out"
      /usr/bin/time -a -o "$data/time.$threads" -f "%e %U %S %M" "$tool" -j "$threads" "$in" "$out" \
        >/dev/null 2>&1
    done
  done
  for threads in 1 2 4; do
    t_j[$threads]=$(awk '{ print $1 }' "$data/time.$threads" | sort -g | sed -n "$(((runs + 1) / 2))p")
    c_j[$threads]=$(awk '{ print $2 + $3 }' "$data/time.$threads" | sort -g | sed -n "$(((runs + 1) / 2))p")
    m_j[$threads]=$(awk '$4 > m { m = $4 } END { print m }' "$data/time.$threads")
  done
  fresh="$data/$name.base.tra"
  read -r t_base _ m_base < <(measure_cpu "$baseline" "$in" "$data/$name.base.tra")
  cmp -s "$out" "$data/$name.base.tra" || { echo "outputs of the tool and the baseline differ"; exit 1; }
  fresh="$data/floor.tra"
  read -r t_floor _ m_floor < <(measure_cpu sh -c "cat '$in' >/dev/null; cat '$in' >/dev/null; cat '$out' >'$data/floor.tra'")
  fresh=
  for threads in 1 2 4; do
    row tra-uniformize "$threads" "${t_j[$threads]}" "${c_j[$threads]}" "${m_j[$threads]}" \
      "$(awk -v a="${t_j[$threads]}" -v b="${t_j[1]}" 'BEGIN { printf "%.2f of 1 thread", a / b }')"
  done
  default=$(nproc)
  ((default > 4)) && default=4
  row "stdio baseline" 1 "$t_base" "" "$m_base" \
    "$(awk -v a="$t_base" -v b="${t_j[$default]}" -v j="$default" 'BEGIN { printf "tool with %d threads %.1fx faster", j, a / b }')"
  row "I/O floor (cat)" "" "$t_floor" "" "$m_floor" \
    "$(awk -v a="${t_j[$default]}" -v b="$t_floor" 'BEGIN { printf "tool takes %.1fx", a / b }')"
  rm -f "$data/floor.tra" "$data/$name.base.tra"
done

# Instructions a line, counted by callgrind (a count, not a time: the same on any machine, busy
# or not): the whole run on one thread, of the first 1,000,000 lines of each file (its header
# then says more lines than follow: a warning).
if command -v valgrind >/dev/null; then
  echo
  echo "| file (first 1M lines) | instructions, whole run, 1 thread | instructions a line |"
  echo "|---|---|---|"
  for name in plain mixed g12 g17 own tandem g12x; do
    head -n 1000002 "$data/$name.tra" >"$data/head.tra"
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tool" -j1 "$data/head.tra" \
      "$data/head.out.tra" >/dev/null 2>"$data/callgrind.txt"
    awk -v f="$name" '/Collected :/ { printf "| %s | %d | %.0f |\n", f, $4, $4 / 1000000 }' \
      "$data/callgrind.txt"
  done
  rm -f "$data/head.tra" "$data/head.out.tra" "$data/callgrind.txt"
fi

# The ordered stages: the thread that owns the run adds up the first pass's runs of lines in
# file order and writes the second pass's blocks in order (with the kernel's copying of the
# output); in between it reads and converts blocks as the other threads do. The time of its
# ordered stages per line bounds the run, whatever the number of threads. From perf's samples,
# 1,000 a second of each thread's time: the owning thread's samples less those in the reading
# and converting of blocks (the parsing and formatting functions, and the kernel's copying of
# what it reads).
if command -v perf >/dev/null && perf record -q -o /dev/null true 2>/dev/null; then
  echo
  echo "| file, 2 threads | lines | ordered stages s | ns a line | all threads s |"
  echo "|---|---|---|---|---|"
  for name in g12 tandem; do
    in="$data/$name.tra"
    lines=$(($(wc -l <"$in") - 2))
    perf record -q -F 1000 -o "$data/perf.data" -- "$tool" -q -j 2 --no-sync "$in" \
      "$data/$name.out.tra" >/dev/null 2>&1
    perf script -i "$data/perf.data" -F tid,ip,sym 2>/dev/null |
      awk -v n="$lines" -v f="$name" 'NR == 1 { owner = $1 } { all++ }
        $1 == owner && $0 !~ /collect_lines|write_lines|block_batches|convert_block|settle_block|_copy_to_iter|filemap_get_read_batch/ { own++ }
        END { printf "| %s | %d | %.3f | %.1f | %.3f |\n", f, n, own / 1000, own / 1000 / n * 1e9, all / 1000 }'
    rm -f "$data/perf.data"
  done
fi
echo
echo "| plain, values written as | median wall s | tool / 12 digits |"
echo "|---|---|---|"
fresh="$data/plain.out.tra"
read -r t12 _ < <(measure "$tool" "$data/plain.tra" "$data/plain.out.tra")
for digits in 12 17 shortest; do
  read -r t _ < <(measure "$tool" --digits "$digits" "$data/plain.tra" "$data/plain.out.tra")
  awk -v d="$digits" -v t="$t" -v b="$t12" 'BEGIN { printf "| --digits %s | %.2f | %.2f |\n", d, t, t / b }'
done

echo
echo "| g12 read as | written as | median wall s | / tra to tra |"
echo "|---|---|---|---|"
fresh="$data/g12.out.tra"
read -r t_tra _ < <(measure "$tool" "$data/g12.tra" "$data/g12.out.tra")
for input in g12 g12x; do
  for form in tra explicit mtx; do
    t=$t_tra
    fresh="$data/g12.out.$form"
    [ "$input/$form" = g12/tra ] || read -r t _ < <(measure "$tool" --to "$form" "$data/$input.tra" "$data/g12.out.$form")
    awk -v i="$([ "$input" = g12 ] && echo tra || echo explicit)" -v f="$form" -v a="$t_tra" -v b="$t" \
      'BEGIN { printf "| %s | %s | %.2f | %.2f |\n", i, f, b, b / a }'
  done
done
rm -f "$data/g12.out.explicit" "$data/g12.out.mtx"

echo
echo "| g12 read as | threads | median wall s | user+sys s | peak RSS MiB | / the plain file |"
echo "|---|---|---|---|---|---|"
[ -s "$data/g12.tra.zst" ] || zstd -q -3 "$data/g12.tra" -o "$data/g12.tra.zst"
[ -s "$data/g12.tra.gz" ] || gzip -6 -c "$data/g12.tra" >"$data/g12.tra.gz"
[ -s "$data/g12.tra.xz" ] || xz -6 -T2 -c "$data/g12.tra" >"$data/g12.tra.xz"
[ -s "$data/g12.tra.bz2" ] || bzip2 -9 -c "$data/g12.tra" >"$data/g12.tra.bz2"
fresh="$data/g12.out.tra"
read -r t_plain c_plain m_plain < <(measure_cpu "$tool" -j 1 "$data/g12.tra" "$data/g12.out.tra")
compressed_row() {  # label threads seconds cpu_seconds peak_kb
  awk -v l="$1" -v j="$2" -v t="$3" -v c="$4" -v m="$5" -v b="$t_plain" \
    'BEGIN { printf "| %s | %s | %.2f | %.2f | %.1f | %.2f |\n", l, j, t, c, m / 1024, t / b }'
}
compressed_row "the plain file" 1 "$t_plain" "$c_plain" "$m_plain"
for suffix in zst gz xz bz2; do
  for threads in 1 2 4; do
    read -r t c m < <(measure_cpu "$tool" -j "$threads" "$data/g12.tra.$suffix" "$data/g12.out.tra")
    compressed_row "g12.tra.$suffix" "$threads" "$t" "$c" "$m"
  done
done
read -r t c m < <(measure_cpu sh -c "cat '$data/g12.tra' | '$tool' - '$data/g12.out.tra'")
compressed_row "a pipe (cat g12.tra \\| tra-uniformize -)" default "$t" "$c" "$m"
for pair in "zstd zst" "gzip gz" "xz xz" "bzip2 bz2"; do
  set -- $pair
  read -r t c m < <(measure_cpu sh -c "$1 -dc '$data/g12.tra.$2' | '$tool' - '$data/g12.out.tra'")
  compressed_row "$1 -dc g12.tra.$2 \\| tra-uniformize -" default "$t" "$c" "$m"
done
fresh=

echo
# As measure_cpu, 9 runs, the wall time to the millisecond (these runs take a tenth of a second).
measure_fine() {
  local walls=() cpus=() peak=0 start end
  for _ in $(seq 9); do
    start=$EPOCHREALTIME
    /usr/bin/time -o "$data/time.txt" -f "%U %S %M" "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    read -r u s m < <(tail -n 1 "$data/time.txt")
    walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')")
    ((m > peak)) && peak=$m
  done
  printf '%s %s %s\n' "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 5p)" \
    "$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n 5p)" "$peak"
}
echo "| UMB, 5M branches (umb5: the g17 chain, 500,000 states) | median wall s | user+sys s | peak RSS MiB | / tra to tra | / floor |"
echo "|---|---|---|---|---|---|"
# The same chain as text (g17, 500,000 states of 10 lines) and as a UMB CTMC; the floor reads the
# UMB input twice and writes a file of the output's size.
[ -s "$data/umb5.tra" ] || "$build/bench/make_chain" g17 500000 10 >"$data/umb5.tra"
[ -s "$data/umb5.umb" ] || "$build/bench/make_chain" umb 500000 10 >"$data/umb5.umb"
"$tool" --compress none "$data/umb5.umb" "$data/umb5.out.umb" >/dev/null
read -r t_text c_text m_text < <(measure_fine "$tool" "$data/umb5.tra" "$data/umb5.out.tra")
read -r t_floor c_floor _ < <(measure_fine sh -c "cat '$data/umb5.umb' >/dev/null; cat '$data/umb5.umb' >/dev/null; cat '$data/umb5.out.umb' >'$data/floor.bin'")
umb_row() {  # label seconds cpu_seconds peak_kb
  awk -v l="$1" -v t="$2" -v c="$3" -v m="$4" -v a="$t_text" -v f="$t_floor" \
    'BEGIN { printf "| %s | %.3f | %.3f | %.1f | %.2f | %.2f |\n", l, t, c, m / 1024, t / a, t / f }'
}
umb_row "tra to tra" "$t_text" "$c_text" "$m_text"
umb_row "floor (cat twice, write once)" "$t_floor" "$c_floor" 0
for args in "--compress none|umb.umb|UMB to UMB, --compress none" \
  "--compress none --no-sync|umb.umb|UMB to UMB, --compress none --no-sync" "|umb.umb|UMB to UMB (gzip, level 1)" \
  "|umb.tra|UMB to tra" "--compress none|tra.umb|tra to UMB, --compress none"; do
  IFS='|' read -r option out label <<<"$args"
  read -r t c m < <(measure_fine "$tool" $option "$data/umb5.${out%%.*}" "$data/umb5.out.${out#*.}")
  umb_row "$label" "$t" "$c" "$m"
done
rm -f "$data/floor.bin" "$data/umb5.out.umb" "$data/umb5.out.tra"

# The Python package: load() of the same 5M-line chain against converting it to a file, and its
# memory against the CSR arrays (12 bytes an entry, 8 a state) and Python with numpy and scipy.
python=$(sed -n 's/^TRA_PYTHON_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
if [ -n "$python" ] && [ -d "$build/python/tra_uniformize" ]; then
  echo
  echo "| Python, umb5.tra (5M lines, 500,000 states) | median wall s | peak RSS MiB | / converting to a file |"
  echo "|---|---|---|---|"
  export PYTHONPATH="$build/python"
  read -r t_base _ m_base < <(measure_fine "$python" -c "import tra_uniformize, scipy.sparse")
  read -r t_load _ m_load < <(measure_fine "$python" -c "import tra_uniformize as t
t.load('$data/umb5.tra')")
  read -r t_file _ _ < <(measure_fine "$python" -c "import tra_uniformize as t, scipy.sparse
t.convert('$data/umb5.tra', '$data/umb5.out.tra')")
  entries=$("$python" -c "import tra_uniformize as t
P, i = t.load('$data/umb5.tra'); print(P.nnz, i['states'])")
  csr_mib=$(awk -v e="${entries% *}" -v n="${entries#* }" 'BEGIN { printf "%.1f", (12 * e + 8 * n) / 1048576 }')
  awk -v t="$t_base" -v m="$m_base" 'BEGIN { printf "| import tra_uniformize, scipy.sparse | %.3f | %.1f | - |\n", t, m / 1024 }'
  awk -v t="$t_file" -v b="$t_base" 'BEGIN { printf "| convert() to a file (less the imports) | %.3f | - | 1.00 |\n", t - b }'
  awk -v t="$t_load" -v b="$t_base" -v f="$t_file" -v m="$m_load" -v c="$csr_mib" -v mb="$m_base" \
    'BEGIN { printf "| load() (less the imports) | %.3f | %.1f (CSR arrays %.1f, imports %.1f) | %.2f |\n", t - b, m / 1024, c, mb / 1024, (t - b) / (f - b) }'
  rm -f "$data/umb5.out.tra"
fi

echo
echo "| output replaced, synced or not | synced: median wall s | --no-sync: median wall s | synced / not | a new file: median wall s |"
echo "|---|---|---|---|---|"
for name in plain g12 tandem; do
  # The output exists, so each run replaces it: synced before and after the rename by default.
  "$tool" "$data/$name.tra" "$data/$name.out.tra" >/dev/null
  read -r t_sync _ < <(measure "$tool" "$data/$name.tra" "$data/$name.out.tra")
  read -r t_none _ < <(measure "$tool" --no-sync "$data/$name.tra" "$data/$name.out.tra")
  fresh="$data/$name.out.tra"
  read -r t_new _ < <(measure "$tool" "$data/$name.tra" "$data/$name.out.tra")
  fresh=
  awk -v f="$name" -v a="$t_sync" -v b="$t_none" -v c="$t_new" \
    'BEGIN { printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", f, a, b, a / b, c }'
done

echo
echo "| memory check | threads | states | transitions | peak RSS MiB | limit (10 B/state + 8 MiB + 4 MiB a thread) |"
echo "|---|---|---|---|---|---|"
for name in states1 states5; do
  in="$data/$name.tra"
  for threads in 1 2 4 8; do
    read -r _ peak < <(measure "$tool" -j "$threads" "$in" "$data/$name.out.tra")
    awk -v f="$name" -v j="$threads" -v p="$peak" -v t="$(($(wc -l <"$in") - 2))" \
      'BEGIN { printf "| %s | %d | 4000000 | %d | %.1f | %.1f |\n", f, j, t, p / 1024, (10 * 4000000 + (8 + 4 * j) * 1048576) / 1048576 }'
  done
  rm -f "$data/$name.out.tra"
done
echo
"$build/bench/micro_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E '^BM_.*_median'
echo
"$build/bench/number_check" "${NUMBER_CHECK_COUNT:-100000000}"
