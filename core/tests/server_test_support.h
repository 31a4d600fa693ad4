#pragma once

// Shared pieces of the server transport tests: certificates made by openssl, a running listener
// with a test router, and a way to run the real clients (curl, nghttp, openssl s_client).

#include "json.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/router.h"
#include "server/runtime.h"
#include "server/shutdown.h"
#include "server/state.h"
#include "server/tls.h"
#include "storage.h"
#include "test_support.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tessaron::testing
{

// Stands for something slow (a disk, a save): a hook that calls pass() waits there until the test
// opens the gate, and the test can wait until a hook has come to it.
class Gate
{
public:
    ~Gate()
    {
        open();
    }

    // Waits until the gate is open (at once once it is).
    void pass()
    {
        auto lock = std::unique_lock{ mutex_ };
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }

    // Whether a hook has come to the gate within the limit.
    bool wait_entered(std::chrono::milliseconds limit)
    {
        auto lock = std::unique_lock{ mutex_ };
        return changed_.wait_for(lock, limit, [&] { return entered_ > 0; });
    }

    void open()
    {
        auto const lock = std::lock_guard{ mutex_ };
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// A temporary folder with a data folder and a target folder, a runtime of the given number of
// workers for the test's servers, and server states made on the two folders.
class ServerStateTest : public TempDirTest
{
protected:
    explicit ServerStateTest(std::size_t workers) : workers_{ workers } {}

    void SetUp() override
    {
        TempDirTest::SetUp();
        std::filesystem::create_directories(target());
        runtime_ = std::make_unique<server::Runtime>(workers_);
    }
    void TearDown() override
    {
        runtime_.reset();
        TempDirTest::TearDown();
    }

    std::filesystem::path data() const
    {
        return dir_ / "data";
    }
    std::filesystem::path target() const
    {
        return dir_ / "target";
    }

    std::shared_ptr<server::ServerState> make_state()
    {
        auto state = server::new_server_state(data(), Config{ .target_dir = target(), .server_name = "Test PC" });
        EXPECT_TRUE(state) << (state ? "" : server::server_start_error_text(state.error()));
        return state ? *state : nullptr;
    }

    std::unique_ptr<server::Runtime> runtime_;

private:
    std::size_t workers_;
};

// A free-space answer of a fixed figure, for ServerState::free_space_of.
inline auto fixed_free_space(std::uint64_t bytes)
{
    return [bytes](StorageRoot const&) -> Result<std::uint64_t, StorageError> { return bytes; };
}

struct CommandOutput
{
    int status = -1; // the exit status, or -1 when the command could not run or was killed
    std::string output;
};

// The JSON of an answer body; an unreadable one fails the test and gives null.
inline json::Value parse_json(std::string const& text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value{};
}

// The body of an announcement (POST /uploads).
inline std::string announcement(std::string const& name, std::uint64_t size, std::string const& hash,
                                std::optional<std::string> album = std::nullopt,
                                std::optional<std::string> capture_time = std::nullopt)
{
    auto value = json::Value::object();
    value["name"] = name;
    value["size"] = size;
    value["hash"] = hash;
    if (capture_time)
    {
        value["capture_time"] = *capture_time;
    }
    if (album)
    {
        value["album"] = *album;
    }
    return json::dump_compact(value).value_or("");
}

// A route handler that answers 200 with the request body, read piece by piece as a streaming
// handler reads it, or 400 "broken: <error>" when the body breaks off.
inline boost::asio::awaitable<server::HandlerResult> echo_body(server::Request& request)
{
    auto out = std::string{};
    for (;;)
    {
        auto chunk = co_await request.body->next_chunk();
        if (!chunk)
        {
            co_return server::Response::text(400, "broken: " + chunk.error().text);
        }
        if (!*chunk)
        {
            break;
        }
        out += **chunk;
    }
    co_return server::Response::text(200, std::move(out));
}

// Runs a shell command; standard output and standard error together.
inline CommandOutput run_capture(std::string const& command)
{
    auto out = CommandOutput {};
    auto* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
    {
        return out;
    }
    auto buffer = std::array<char, 4096> {};
    while (auto const n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    {
        out.output.append(buffer.data(), n);
    }
    auto const status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline std::vector<std::byte> read_bytes(std::filesystem::path const& path)
{
    auto in = std::ifstream { path, std::ios::binary };
    auto text = std::string { std::istreambuf_iterator<char> { in }, {} };
    auto out = std::vector<std::byte>(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// Certificates for one test binary run: the server's EC P-256 identity (DER), and client
// certificates as PEM files with their fingerprints computed by openssl itself.
struct TestCertificates
{
    std::filesystem::path dir;
    std::vector<std::byte> server_cert_der;
    std::vector<std::byte> server_key_der;

    struct Client
    {
        std::string cert;        // PEM path
        std::string key;         // PEM path
        std::string fingerprint; // base64url(SHA-256(DER)) as openssl computes it
    };
    Client ec;
    Client ec_other;
    Client rsa;

    static TestCertificates const& get()
    {
        static auto const certs = make();
        static auto const cleanup = Remover { certs.dir };
        return certs;
    }

private:
    struct Remover
    {
        std::filesystem::path dir;
        ~Remover()
        {
            auto ec = std::error_code {};
            std::filesystem::remove_all(dir, ec);
        }
    };

    static Client client(std::filesystem::path const& dir, std::string const& name,
                         std::string const& keyopts)
    {
        auto const cert = (dir / (name + ".pem")).string();
        auto const key = (dir / (name + ".key")).string();
        run_command("openssl req -x509 " + keyopts + " -nodes -keyout " + key + " -out " + cert +
                    " -subj '/CN=" + name + "' -days 2 2>/dev/null");
        auto fp =
            run_command("openssl x509 -in " + cert +
                        " -outform DER | openssl dgst -sha256 -binary | openssl base64 -A | tr '+/' '-_' | "
                        "tr -d '='");
        return Client { cert, key, fp };
    }

    static TestCertificates make()
    {
        auto certs = TestCertificates {};
        auto base = (std::filesystem::temp_directory_path() / "tessaron-server-certs-XXXXXX").string();
        if (::mkdtemp(base.data()) == nullptr)
        {
            return certs;
        }
        certs.dir = base;
        auto const d = certs.dir.string();
        run_command(
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
            " -out server.pem -subj /CN=server -days 2 2>/dev/null"
            " && openssl x509 -in server.pem -outform DER -out server.der"
            " && openssl pkcs8 -topk8 -nocrypt -in server.key -outform DER -out server.key.der");
        certs.server_cert_der = read_bytes(certs.dir / "server.der");
        certs.server_key_der = read_bytes(certs.dir / "server.key.der");
        certs.ec = client(certs.dir, "client-ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
        certs.ec_other = client(certs.dir, "client-ec-2", "-newkey ec -pkeyopt ec_paramgen_curve:P-384");
        certs.rsa = client(certs.dir, "client-rsa", "-newkey rsa:2048");
        return certs;
    }
};

// A listener on 127.0.0.1 with an ephemeral port, serving a router on a runtime of its own.
class ServerHarness
{
public:
    explicit ServerHarness(std::shared_ptr<server::Router const> router,
                           server::ConnectionSettings settings = {})
        : runtime_ { std::make_unique<server::Runtime>(4) }
    {
        auto const& certs = TestCertificates::get();
        auto tls = server::build_tls_config(certs.server_cert_der, certs.server_key_der);
        EXPECT_TRUE(tls) << (tls ? "" : tls.error().text);
        auto listener =
            server::bind_listener(runtime_->executor(), boost::asio::ip::address_v4::loopback(), 0);
        EXPECT_TRUE(listener);
        if (!tls || !listener)
        {
            return;
        }
        port_ = listener->local_endpoint().port();
        boost::asio::co_spawn(runtime_->executor(),
                              server::run_accept_loop(std::move(*listener), *tls, std::move(router),
                                                      shutdown_.subscribe(), std::move(settings)),
                              boost::asio::detached);
    }
    ~ServerHarness()
    {
        shutdown_.send(true);
        runtime_.reset();
    }

    [[nodiscard]] std::uint16_t port() const
    {
        return port_;
    }
    [[nodiscard]] std::string url(std::string const& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    server::Runtime& runtime()
    {
        return *runtime_;
    }

private:
    std::unique_ptr<server::Runtime> runtime_;
    server::ShutdownSender shutdown_;
    std::uint16_t port_ = 0;
};

} // namespace tessaron::testing
