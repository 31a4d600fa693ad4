// Peak memory of one update check: the manifest, the package's download into its private file,
// the signature check and the package's control fields, as the program runs them.
//   bench_update ENDPOINT PUBLIC_KEY_FILE PACKAGE_MAX_BYTES
// SSL_CERT_FILE names the test CA of the server. The hand-over runs /bin/true in place of the
// helper and the program, so nothing is installed. Prints the outcome and the peak resident size.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "encoding.h"
#include "update/update_check.h"

namespace
{

long peak_rss_kib()
{
    auto in = std::ifstream{ "/proc/self/status" };
    for (auto line = std::string{}; std::getline(in, line);)
    {
        if (line.starts_with("VmHWM:"))
        {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: bench_update ENDPOINT PUBLIC_KEY_FILE PACKAGE_MAX_BYTES\n");
        return 2;
    }
    auto in = std::ifstream{ argv[2], std::ios::binary };
    auto const key = std::string{ std::istreambuf_iterator<char>{ in }, std::istreambuf_iterator<char>{} };
    auto config = tessaron::desktop::UpdateConfig{};
    config.endpoint = argv[1];
    config.public_key = tessaron::base64_encode(tessaron::as_bytes(key));
    config.current_version = "0.1.3";
    config.installer_kind = "deb";
    config.package_max_bytes = std::stoull(argv[3]);
    auto hand_over = tessaron::desktop::UpdateHandOver{};
    hand_over.executable = "/bin/true";
    hand_over.pkexec = "/bin/true";
    hand_over.helper = "/bin/true";
    hand_over.end_process = [] {};
    std::printf("peak before: %ld KiB\n", peak_rss_kib());
    auto const outcome = tessaron::desktop::check_and_install_update(config, hand_over);
    std::printf("outcome: %s\n", outcome ? "handed over" : outcome.error().c_str());
    std::printf("peak after: %ld KiB\n", peak_rss_kib());
    return 0;
}
