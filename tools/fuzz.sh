#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang + libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz and runs them, all at once, each on its seed corpus in fuzz/corpus/<target>/.
#
#   tools/fuzz.sh short                       a bounded number of runs per target (CI)
#   tools/fuzz.sh long [seconds] [target...]  each target for that many seconds (default 300)
#
# New inputs go to build-fuzz/corpus/<target>/ (the seeds stay as they are); a crashing input is
# kept as build-fuzz/artifacts/<target>/crash-*, and the run ends with a non-zero status.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-short}"
shift || true
seconds=300
if [[ "$mode" == "long" && "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds="$1"
    shift
fi
case "$mode" in
    short) limits=(-runs=50000 -max_total_time=30) ;;
    long) limits=(-max_total_time="$seconds") ;;
    *)
        echo "usage: tools/fuzz.sh short | long [seconds] [target...]" >&2
        exit 2
        ;;
esac

"$root/tools/install-deps.sh"

if (($# > 0)); then
    targets=("$@")
else
    mapfile -t targets < <(find "$root/fuzz" -maxdepth 1 -name '*_fuzz.cc' -printf '%f\n' | sed 's/_fuzz\.cc$//' | sort)
fi

# Only the fuzz programs (and the core under them) are built; the tests and benchmarks are not.
# Line tables only (-g1): crash reports keep their files and lines.
dir="$root/build-fuzz"
mkdir -p "$dir"
{
    CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
        -DTESSARON_FUZZ=ON -DTESSARON_SANITIZE=ON -DBUILD_TESTING=OFF &&
        cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]/%/_fuzz}"
} >"$dir/build.log" 2>&1 || {
    tail -n 50 "$dir/build.log"
    exit 1
}

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$dir/logs"
pids=()
for target in "${targets[@]}"; do
    exe="$dir/fuzz/${target}_fuzz"
    if [[ ! -x "$exe" ]]; then
        echo "no fuzz target ${target}" >&2
        exit 2
    fi
    mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target" "$root/fuzz/corpus/$target"
    # Image files need room; the text readers are fuzzed best with short inputs.
    max_len=4096
    if [[ "$target" == exif ]]; then
        max_len=65536
    fi
    # The connection targets run a whole connection per input, so CI gives them fewer runs.
    runs=()
    if [[ "$mode" == short && "$target" == http* ]]; then
        runs=(-runs=10000)
    fi
    dict=()
    if [[ -f "$root/fuzz/dict/$target.dict" ]]; then
        dict=(-dict="$root/fuzz/dict/$target.dict")
    fi
    "$exe" "${limits[@]}" "${runs[@]}" "${dict[@]}" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$target/" "$dir/corpus/$target" "$root/fuzz/corpus/$target" \
        >"$dir/logs/$target.log" 2>&1 &
    pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    log="$dir/logs/$target.log"
    if wait "${pids[$i]}"; then
        passed=$((passed + 1))
        runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
        cover="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
        echo "fuzz ${target}: ok, ${runs} runs, ${cover:-cov: ?}"
    else
        failed=$((failed + 1))
        echo "fuzz ${target}: FAILED (log ${log#"$root/"})"
        grep -E 'ERROR|invariant violated|SUMMARY|Test unit written' "$log" | head -n 20 || true
    fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
((failed == 0))
