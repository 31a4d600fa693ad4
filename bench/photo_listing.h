// The photo listing that bench/bench_common.py writes for bench_client photos and bench_floor:
// per line, tab-separated, the name to send, the size, the hash text, the source file and how
// many of its bytes to send.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct Photo
{
    std::string name;
    std::string size;
    std::string hash;
    std::string file;
    long send = 0;
};

// The fields of one tab-separated line.
inline std::vector<std::string> tab_fields(std::string const& line)
{
    auto fields = std::vector<std::string>{};
    auto part = std::string{};
    auto split = std::istringstream{ line };
    while (std::getline(split, part, '\t'))
    {
        fields.push_back(part);
    }
    return fields;
}

// The listing's files in its order; nothing when a line is malformed (told on stderr).
inline std::vector<Photo> read_photos(std::string const& path)
{
    auto photos = std::vector<Photo>{};
    auto in = std::ifstream{ path };
    auto line = std::string{};
    while (std::getline(in, line))
    {
        auto const fields = tab_fields(line);
        if (fields.size() != 5)
        {
            std::fprintf(stderr, "bad photo line: %s\n", line.c_str());
            return {};
        }
        photos.push_back(Photo{ fields[0], fields[1], fields[2], fields[3], std::atol(fields[4].c_str()) });
    }
    return photos;
}
