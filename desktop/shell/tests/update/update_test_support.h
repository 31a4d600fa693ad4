/*
 * Builds real peers for self-update tests by writing files into a test directory and running
 * external tools through run_command. TestCa produces the PEM files that UpdateServer hands to the
 * Python server. UpdateServer reads the server's port from the first line of its standard output
 * and reads back its JSON-lines request log. MinisignKey signs files such as the packages from
 * make_debian_package or the archives from make_zip. wait_for_file lets a test block until a
 * server or helper has written a file.
 */
#pragma once

// Real peers for the self-update tests: a test CA and an HTTPS update server on 127.0.0.1
// (update_server.py), minisign key pairs and signatures, Debian packages made by dpkg-deb, and
// stand-ins for pkexec and for the program that the installer starts again.

#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding.h"

extern char** environ;

namespace tessaron::desktop::testing
{

using tessaron::testing::read_text;
using tessaron::testing::run_command;
using tessaron::testing::shell_quote;
using tessaron::testing::write_text;

// Shell-quotes the path's text so that paths with spaces or quotes survive the command line.
inline std::string quoted(std::filesystem::path const& path)
{
    return shell_quote(path.string());
}

// A certificate authority of the test's own and a server certificate for 127.0.0.1 it signed.
struct TestCa
{
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    // The three openssl steps must run in order: first a self-signed CA, then a server key with a
    // signing request, then the CA signs that request. Prefixing every file with name lets several
    // CAs share one directory.
    static TestCa make(std::filesystem::path const& dir, std::string const& name)
    {
        auto const ca = TestCa{ dir / (name + "-ca.pem"), dir / (name + "-server.pem"), dir / (name + "-server.key") };
        auto const ca_key = dir / (name + "-ca.key");
        auto const csr = dir / (name + "-server.csr");
        auto const ext = dir / (name + "-server.ext");
        write_text(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        // -nodes leaves the keys unencrypted, so the server can load its key without a password.
        run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
                    " test CA' -keyout " + quoted(ca_key) + " -out " + quoted(ca.ca_cert) + " 2>&1");
        run_command("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " +
                    quoted(ca.server_key) + " -out " + quoted(csr) + " 2>&1");
        run_command("openssl x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(ca.ca_cert) + " -CAkey " +
                    quoted(ca_key) + " -CAcreateserial -extfile " + quoted(ext) + " -out " + quoted(ca.server_cert) +
                    " 2>&1");
        return ca;
    }
};

// update_server.py as a child process, killed when the object goes.
class UpdateServer
{
public:
    UpdateServer(TestCa const& ca, std::filesystem::path root, std::filesystem::path log)
        : root_{ std::move(root) }, log_{ std::move(log) }
    {
        std::filesystem::create_directories(root_);
        // argv holds pointers into args, so args must stay alive until posix_spawn has returned.
        auto args = std::vector<std::string>{ "/usr/bin/python3",
                                              std::string{ TESSARON_SOURCE_DIR } + "/desktop/shell/tests/update/update_server.py",
                                              "--root", root_.string(), "--cert", ca.server_cert.string(),
                                              "--key", ca.server_key.string(), "--log", log_.string() };
        auto argv = std::vector<char*>{};
        for (auto& arg : args)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Both pipe ends are close-on-exec. The dup2 action gives the child only the write end, as
        // its standard output.
        int out[2] = { -1, -1 };
        if (::pipe2(out, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe";
            return;
        }
        auto actions = posix_spawn_file_actions_t{};
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // On a failed spawn pid_ stays -1, so the destructor kills nothing. Reading then hits end
        // of file and the port stays 0.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        auto line = std::string{};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{ 30 };
        // The 100 ms poll timeout lets the loop re-check the 30 s deadline; end of file or a read
        // error leaves it early.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            auto fd = pollfd{ .fd = out[0], .events = POLLIN, .revents = 0 };
            if (::poll(&fd, 1, 100) <= 0)
            {
                continue;
            }
            char buffer[64];
            auto const n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
            {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // std::stoi reads the leading digits and stops at the newline, so "43117\n" gives 43117. A
        // first line with no leading digits makes std::stoi throw.
        port_ = line.empty() ? 0 : std::stoi(line);
        if (port_ == 0)
        {
            ADD_FAILURE() << "the update server did not start";
        }
    }
    ~UpdateServer()
    {
        // SIGKILL followed by waitpid reaps the child, so no zombie process remains between tests.
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same pid a second time.
    UpdateServer(UpdateServer const&) = delete;
    UpdateServer& operator=(UpdateServer const&) = delete;

    [[nodiscard]] std::string url(std::string_view path) const
    {
        // If the server failed to start, this yields a URL on port 0, which no request can reach.
        return "https://127.0.0.1:" + std::to_string(port_) + std::string{ path };
    }
    [[nodiscard]] int port() const
    {
        return port_;
    }
    [[nodiscard]] std::filesystem::path const& root() const
    {
        return root_;
    }
    // The requests so far, in order: {path, accept, user_agent}.
    [[nodiscard]] std::vector<nlohmann::json> requests() const
    {
        auto out = std::vector<nlohmann::json>{};
        auto const text = read_text(log_);
        auto start = std::size_t{ 0 };
        while (start < text.size())
        {
            auto const end = text.find('\n', start);
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

private:
    std::filesystem::path root_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A minisign key pair made by Debian's minisign, without a password.
struct MinisignKey
{
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKey make(std::filesystem::path const& dir, std::string const& name)
    {
        auto key = MinisignKey{ dir / (name + ".pub"), dir / (name + ".key") };
        // -G generates a new key pair and -W stores the secret key without a password, so signing
        // never prompts.
        run_command("minisign -G -W -p " + quoted(key.public_file) + " -s " + quoted(key.secret_file) + " >/dev/null");
        return key;
    }

    // The public-key file as the program builds it in: standard base64 of the whole file.
    [[nodiscard]] std::string built_in_form() const
    {
        // The file's comment line is part of the encoded text, not only the key.
        return base64_encode(as_bytes(read_text(public_file)));
    }

    // The file's minisign signature file, legacy ("Ed") or prehashed ("ED"), as base64 text.
    [[nodiscard]] std::string sign(std::filesystem::path const& file, bool legacy) const
    {
        // The name carries the mode and the key's stem, so signing one file with several keys or
        // in both modes keeps every signature. For example, pkg.deb with legacy and key a gives
        // pkg.deb.legacy.a.minisig.
        auto const sig = file.string() + (legacy ? ".legacy" : ".prehashed") + "." + public_file.stem().string() +
                         ".minisig";
        // -l selects the legacy signature; without it minisign writes the prehashed form.
        run_command("minisign -S -s " + quoted(secret_file) + (legacy ? " -l" : "") + " -m " + quoted(file) + " -x " +
                    shell_quote(sig) + " >/dev/null");
        return base64_encode(as_bytes(read_text(sig)));
    }
};

// A small, real Debian package made by dpkg-deb, of the package name given (tessaron).
inline std::filesystem::path make_debian_package(std::filesystem::path const& dir, std::string const& version,
                                                 std::string const& note = "", std::string const& name = "tessaron")
{
    // One tree per version keeps the contents of several packages in one directory apart.
    auto const tree = dir / ("tree-" + version);
    write_text(tree / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                                "\nArchitecture: amd64\nMaintainer: Tessaron <dev@tessaron.com>\n"
                                                "Description: test package\n");
    // note changes the payload, so two packages of the same version can still differ in bytes.
    write_text(tree / "usr" / "share" / "doc" / "tessaron" / "README", "update test " + version + note + "\n");
    auto const deb = dir / ("tessaron_" + version + "_amd64.deb");
    // --root-owner-group records the files as owned by root without the build itself running as
    // root.
    run_command("dpkg-deb --root-owner-group -b " + quoted(tree) + " " + quoted(deb) + " >/dev/null");
    return deb;
}

// A ZIP archive of the files, each stored under its file name, made by Python's zipfile module.
inline void make_zip(std::filesystem::path const& zip, std::vector<std::filesystem::path> const& files)
{
    // Each file is stored under its base name, so two inputs with the same base name would collide
    // in the archive.
    auto command = "/usr/bin/python3 -c 'import sys, zipfile, os\n"
                   "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                   "    [z.write(f, os.path.basename(f)) for f in sys.argv[2:]]' " +
                   quoted(zip);
    for (auto const& file : files)
    {
        command += " " + quoted(file);
    }
    run_command(command);
}

// Waits up to ten seconds for the file to exist.
inline bool wait_for_file(std::filesystem::path const& path)
{
    // 200 polls of 50 ms each make the ten-second limit.
    for (auto i = 0; i < 200; ++i)
    {
        if (std::filesystem::exists(path))
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{ 50 });
    }
    return false;
}

} // namespace tessaron::desktop::testing
