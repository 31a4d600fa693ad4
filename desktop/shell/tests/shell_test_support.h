#pragma once

// A shell under test: a temporary data folder, the recording framework, a runtime of its own and
// backend options that bind loopback and announce nothing (an announcement multicasts on every
// interface); a recording stand-in registration shows what the shell withdraws.

#include "app.h"
#include "backend.h"
#include "config.h"
#include "logging.h"
#include "mdns.h"
#include "recording_framework.h"
#include "server_test_support.h"
#include "server/backend.h"
#include "server/runtime.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::desktop::testing
{

// What the stand-in responder was asked to do.
struct MdnsRecord
{
    struct Announcement
    {
        std::string server_name;
        std::string fingerprint;
        std::uint16_t port = 0;
        std::string fullname;
    };

    mutable std::mutex mutex;
    std::vector<Announcement> announced;
    std::vector<std::string> withdrawn; // full names, in order

    [[nodiscard]] std::vector<Announcement> announcements() const
    {
        auto const lock = std::lock_guard{ mutex };
        return announced;
    }
    [[nodiscard]] std::vector<std::string> withdrawals() const
    {
        auto const lock = std::lock_guard{ mutex };
        return withdrawn;
    }
};

// A responder that only records: registration and withdrawal never touch the network.
class RecordingResponder final : public MdnsResponder
{
public:
    explicit RecordingResponder(std::shared_ptr<MdnsRecord> record) : record_{ std::move(record) } {}

    Result<void, MdnsError> register_service(MdnsService const&) override
    {
        return {};
    }

    bool withdraw(std::string_view fullname, std::chrono::milliseconds) override
    {
        auto const lock = std::lock_guard{ record_->mutex };
        record_->withdrawn.emplace_back(fullname);
        return true;
    }

private:
    std::shared_ptr<MdnsRecord> record_;
};

class ShellTest : public tessaron::testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        data_dir_ = dir_ / "data";
        std::filesystem::create_directories(data_dir_);
        runtime_ = std::make_unique<server::Runtime>(2);
        app_ = std::make_unique<App>(data_dir_);
        framework_.on_enable_autostart = [this] {
            if (auto state = running_backend(*app_))
            {
                // One state of the data folder at a time: the one kept now was built after every
                // earlier one had gone.
                for (auto const& earlier : started_)
                {
                    EXPECT_TRUE(earlier.expired()) << "a server state was kept while an earlier one still lived";
                }
                started_.push_back(*state);
            }
        };
    }

    void TearDown() override
    {
        // Backends first; their server loops end on the runtime and let go of their states, and
        // only then may the runtime go, so that no channel of a state outlives it.
        app_->running.lock()->reset();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{ 20 };
        for (auto const& state : started_)
        {
            while (!state.expired() && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds{ 5 });
            }
            EXPECT_TRUE(state.expired()) << "a server state outlived its backend";
        }
        runtime_.reset();
        app_.reset();
        TempDirTest::TearDown();
    }

    [[nodiscard]] AppHandle handle()
    {
        return AppHandle{ *app_, framework_, *runtime_, backend_options_ };
    }

    // Starts a backend with the configuration into the empty slot as start_backend does, but with
    // a recording stand-in as its mDNS registration, or, given a failure text, as a backend whose
    // announcement failed with it.
    void start_announced(Config const& c, std::optional<std::string> mdns_failure = std::nullopt)
    {
        ASSERT_FALSE(app_->running.lock()->has_value());
        auto started = server::start_backend_blocking(*runtime_, data_dir_, c, backend_options_);
        ASSERT_TRUE(started) << server::backend_start_error_text(started.error());
        if (mdns_failure)
        {
            started->mdns_error = MdnsError{ *mdns_failure };
        }
        else
        {
            auto fullname = mdns_full_name(mdns_instance_name(c.server_name));
            {
                auto const lock = std::lock_guard{ mdns_->mutex };
                mdns_->announced.push_back({ c.server_name, std::string{ started->backend.state->identity.fingerprint },
                                             started->backend.port(), fullname });
            }
            started->backend.mdns.emplace(std::make_unique<RecordingResponder>(mdns_), std::move(fullname));
        }
        keep_backend(handle(), std::move(*started));
    }

    // A configuration whose target folder is in the test's folder and whose server takes any free port.
    [[nodiscard]] Config config(std::string server_name = "Test PC") const
    {
        return Config{ .target_dir = dir_ / "target",
                       .server_name = std::move(server_name),
                       .preferred_port = 0,
                       .folder_layout = FolderLayout::Month };
    }

    void write_config(Config const& c) const
    {
        ASSERT_TRUE(save_config(config_path(data_dir_), c));
    }

    // GET /info of the backend on the port as a phone that is not paired: curl with a client
    // certificate; the output ends with a space and the HTTP status ("000" when nothing answered).
    [[nodiscard]] static tessaron::testing::CommandOutput get_info(std::uint16_t port)
    {
        auto const& certs = tessaron::testing::TestCertificates::get();
        return tessaron::testing::run_capture("curl -s -k --max-time 20 --cert " + certs.ec.cert + " --key " +
                                              certs.ec.key + " -w ' %{http_code}' https://127.0.0.1:" +
                                              std::to_string(port) + "/info");
    }

    // The HTTP status of get_info.
    [[nodiscard]] static std::string info_status(std::uint16_t port)
    {
        auto const out = get_info(port).output;
        return out.size() >= 3 ? out.substr(out.size() - 3) : out;
    }

    [[nodiscard]] MdnsRecord const& mdns() const
    {
        return *mdns_;
    }

    std::filesystem::path data_dir_;
    RecordingFramework framework_;
    std::shared_ptr<MdnsRecord> mdns_ = std::make_shared<MdnsRecord>();
    server::BackendOptions backend_options_{ .address = net::ip::address_v4::loopback(),
                                             .preferred_port = std::nullopt,
                                             .announce_mdns = false,
                                             .limits = {},
                                             .free_space_of = {},
                                             .before_save_commit = {} };
    std::unique_ptr<App> app_;
    std::unique_ptr<server::Runtime> runtime_;
    std::vector<std::weak_ptr<server::ServerState>> started_; // every backend stored by a start
};

} // namespace tessaron::desktop::testing
