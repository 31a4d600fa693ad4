#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# With --sanitize the suite is built with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan; that build leaves out the GUI, browser and package tests, so only the test programs
# (and the tools they start) are built there.
#
# Test builds carry line tables only (-g1): sanitizer reports and debugger backtraces keep their
# files and lines, and the build takes about a third less time than with full debug information.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/install-deps.sh"
if [[ "${1:-}" == "--sanitize" ]]; then
    dir=build-asan
    "$root/tools/build.sh" "$dir" -DTESSARON_SANITIZE=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -- tessaron_core_tests tessaron_shell_tests
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
    dir=build
    "$root/tools/build.sh" "$dir" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
fi
ctest --test-dir "$root/$dir" --output-on-failure --parallel "$(nproc)" --timeout 600
