#!/usr/bin/env bash
# Compares hash_file (through bench_hash) with single-threaded, non-mmap b3sum on a 1 GiB random
# file held in the page cache. Runs both alternately and prints median/min/max wall time, the
# speed ratio and the peak RSS of each (also for a 1 MiB file, to show that memory stays flat).
# Usage: bench/hash_vs_b3sum.sh [build folder, default build] ; ROUNDS=n to change the rounds (15).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
rounds="${ROUNDS:-15}"
bench_hash="$root/$build/bench/bench_hash"
[[ -x "$bench_hash" ]] || { echo "build first: tools/build.sh $build" >&2; exit 1; }
command -v b3sum >/dev/null || { echo "b3sum is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
big="$work/random-1GiB.bin"
small="$work/random-1MiB.bin"
head -c 1G /dev/urandom >"$big"
head -c 1M /dev/urandom >"$small"
cat "$big" >/dev/null
cat "$big" >/dev/null

gnu_time=""
if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M true >/dev/null 2>&1; then
    gnu_time=/usr/bin/time
fi

b3sum_text() { # base64url without padding of b3sum's hex digest
    b3sum --no-mmap --num-threads 1 --no-names "$1" | tr a-f A-F | basenc --base16 -d | basenc --base64url | tr -d '=\n'
}

ours_text="$("$bench_hash" "$big" | cut -d' ' -f1)"
theirs_text="$(b3sum_text "$big")"
if [[ "$ours_text" != "$theirs_text" ]]; then
    echo "digests differ: $ours_text vs $theirs_text" >&2
    exit 1
fi

now_ns() { date +%s%N; }
# wall seconds of one run; the peak RSS in KiB goes to the file named by $2
timed() {
    local rss_file="$1"
    shift
    local start end
    start="$(now_ns)"
    if [[ -n "$gnu_time" ]]; then
        "$gnu_time" -f %M -o "$rss_file" "$@" >/dev/null
    elif [[ "$1" == "$bench_hash" ]]; then
        "$@" | cut -d' ' -f3 >"$rss_file" # bench_hash reports its own getrusage peak
    else
        "$@" >/dev/null
        echo n/a >"$rss_file"
    fi
    end="$(now_ns)"
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", (e - s) / 1e9 }'
}

: >"$work/ours.times"
: >"$work/b3sum.times"
for ((i = 1; i <= rounds; i++)); do
    timed "$work/ours.rss" "$bench_hash" "$big" >>"$work/ours.times"
    timed "$work/b3sum.rss" b3sum --no-mmap --num-threads 1 "$big" >>"$work/b3sum.times"
done
timed "$work/ours-small.rss" "$bench_hash" "$small" >/dev/null
if [[ -n "$gnu_time" ]]; then
    timed "$work/b3sum-small.rss" b3sum --no-mmap --num-threads 1 "$small" >/dev/null
else
    echo n/a >"$work/b3sum-small.rss"
fi

stats() { # median min max of a column of numbers
    sort -g "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}
read -r ours_med ours_min ours_max < <(stats "$work/ours.times")
read -r b3_med b3_min b3_max < <(stats "$work/b3sum.times")

echo "file: 1 GiB random bytes, page cache warm, $rounds alternating rounds"
printf '%-8s median %7.4f s  min %7.4f s  max %7.4f s  %7.0f MiB/s  peak RSS %s KiB (1 MiB file: %s KiB)\n' \
    hash_file "$ours_med" "$ours_min" "$ours_max" "$(awk -v t="$ours_med" 'BEGIN { print 1024 / t }')" \
    "$(cat "$work/ours.rss")" "$(cat "$work/ours-small.rss")"
printf '%-8s median %7.4f s  min %7.4f s  max %7.4f s  %7.0f MiB/s  peak RSS %s KiB (1 MiB file: %s KiB)\n' \
    b3sum "$b3_med" "$b3_min" "$b3_max" "$(awk -v t="$b3_med" 'BEGIN { print 1024 / t }')" \
    "$(cat "$work/b3sum.rss")" "$(cat "$work/b3sum-small.rss")"
awk -v o="$ours_med" -v b="$b3_med" 'BEGIN { printf "speed ratio (b3sum median time / hash_file median time): %.3f (target >= 0.9)\n", b / o }'
