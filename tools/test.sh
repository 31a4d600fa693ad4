#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# With --sanitize the suite is built with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan; that build leaves out the GUI, browser and package tests, so only the test programs
# (and the tools they start) are built there.
#
# The normal build is the one tools/run.sh makes (tools/build.sh gives both the same flags), so
# running the program first and the tests then builds once.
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
    "$root/tools/build.sh" "$dir"
fi
ctest --test-dir "$root/$dir" --output-on-failure --parallel "$(nproc)" --timeout 600
