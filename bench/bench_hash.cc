// Hashes one file with hash_file and prints "<hash text> <seconds> <peak RSS in KiB>".

#include <chrono>
#include <cstdio>

#include <sys/resource.h>

#include "hash.h"

// Times a single hash_file call with the steady clock, then reads the process's peak resident size
// from getrusage; a wrong argument count exits 2, a hash error exits 1 with its text.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    auto const start = std::chrono::steady_clock::now();
    auto const hash = tessaron::hash_file(argv[1]);
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!hash)
    {
        std::fprintf(stderr, "%s: %s\n", argv[1], hash.error().text.c_str());
        return 1;
    }
    // The peak counts the whole process so far, not only the hash.
    auto usage = rusage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %.6f %ld\n", hash->c_str(), seconds, usage.ru_maxrss);
    return 0;
}
