# A thread-sanitizer build runs only the tests whose names match TESSARON_TSAN_TESTS (a regular
# expression, given by tools/test-tsan.sh, which hands the same one to ctest), so its test programs
# are built from the files that hold such tests and the files without tests (the shared support).
set(TESSARON_TSAN_TESTS "" CACHE STRING "Regular expression of the tests a ThreadSanitizer build runs (empty: all)")

# tessaron_tsan_test_files(OUT FILE...): OUT is FILE... as it stands outside a thread-sanitizer build
# or without TESSARON_TSAN_TESTS; else the files that hold no test or a test whose suite or name
# matches.
function(tessaron_tsan_test_files out)
    if(NOT TESSARON_TSAN OR TESSARON_TSAN_TESTS STREQUAL "")
        set(${out} ${ARGN} PARENT_SCOPE)
        return()
    endif()
    set(kept)
    foreach(file ${ARGN})
        file(STRINGS ${file} tests REGEX "^TEST(_F|_P)?\\(")
        file(STRINGS ${file} wanted REGEX "^TEST(_F|_P)?\\(.*(${TESSARON_TSAN_TESTS})")
        if(NOT tests OR wanted)
            list(APPEND kept ${file})
        endif()
    endforeach()
    set(${out} ${kept} PARENT_SCOPE)
endfunction()
