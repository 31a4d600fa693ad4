#!/usr/bin/env bash
# Builds the test programs with ThreadSanitizer in build-tsan and runs the tests of the status hub
# and its channels and of the server start with its loops, the code that several threads and
# coroutines share, of a stopped server with the writes of its uploads still running, and of the
# saves that concurrent changes of a state file share.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/install-deps.sh"
dir=build-tsan
tests='Status|Channel|ServerStart|ServerStop|ServerRuntime|ServerListener|SharedSave'
# Only the test files that hold these tests are built (cmake/ThreadSanitizerTests.cmake).
"$root/tools/build.sh" "$dir" -DTESSARON_TSAN=ON "-DTESSARON_TSAN_TESTS=$tests" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -- tessaron_core_tests tessaron_shell_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$root/$dir" --output-on-failure --parallel "$(nproc)" --timeout 600 -R "$tests"
