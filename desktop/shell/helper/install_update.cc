// The self-update's helper, started as root through pkexec by the program's installer script:
//   install-update PACKAGE SIGNATURE VERSION
// It installs PACKAGE only after checking, on its own copy in a folder of root's, the minisign
// signature with the key built into it and that the package is tessaron in VERSION. Nothing of
// the caller's environment is used. Exit codes: 0 installed, 1 refused or not installed (the
// reason on standard error), 2 wrong use.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "update/update_install.h"
#include "update_settings.h"

namespace
{

constexpr auto STAGING = std::string_view{ "/var/cache/tessaron-update" };

int fail(int code, std::string_view text)
{
    std::fprintf(stderr, "install-update: %.*s\n", static_cast<int>(text.size()), text.data());
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        return fail(2, "usage: install-update PACKAGE SIGNATURE VERSION");
    }
    auto request = tessaron::desktop::VerifiedInstall{};
    request.package = argv[1];
    request.signature = argv[2];
    request.version = argv[3];
    request.public_key = std::string{ tessaron::desktop::BUILT_IN_UPDATE_PUBLIC_KEY };
    request.staging = std::string{ STAGING };
    request.installer = { "/usr/bin/apt-get", "install", "-y", "-q" };
    request.environment = { "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive", "LANG=C.UTF-8" };
#ifdef TESSARON_INSTALL_UPDATE_TESTING
    // The tests' build of the helper: their key, folder and installer stand-in, and no root.
    auto const from_env = [](char const* name) {
        auto const* value = std::getenv(name);
        return value == nullptr ? std::string{} : std::string{ value };
    };
    request.public_key = from_env("TESSARON_TEST_UPDATE_KEY");
    request.staging = from_env("TESSARON_TEST_UPDATE_STAGING");
    request.installer = { from_env("TESSARON_TEST_UPDATE_INSTALLER") };
    request.environment = { "PATH=/usr/bin:/bin" };
#else
    if (::geteuid() != 0)
    {
        return fail(2, "must be run as root, through pkexec");
    }
#endif
    if (::chdir("/") != 0)
    {
        return fail(1, "cannot change to /");
    }
    ::umask(077);
    auto const installed = tessaron::desktop::install_verified_update(request);
    if (!installed)
    {
        return fail(1, installed.error());
    }
    return 0;
}
