// The pages' commands against a real backend on loopback, with curl as the phone.

#include "backend.h"
#include "commands.h"
#include "config.h"
#include "data_dir.h"
#include "devices.h"
#include "index.h"
#include "json.h"
#include "logging.h"
#include "server_test_support.h"
#include "shell_test_support.h"
#include "translations.h"
#include "tray.h"
#include "uploads.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::desktop
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::CommandCall;
using framework::CommandDisposition;
using framework::Json;
using tessaron::testing::run_capture;
using tessaron::testing::shell_quote;
using tessaron::testing::TestCertificates;

using Answer = std::expected<Json, std::string>;

// What a page gets back from one call.
struct Outcome
{
    // Stays Unknown when invoke_commands declines the name; such a call is never answered.
    CommandDisposition disposition = CommandDisposition::Unknown;
    // Copied from the reply callback; when no reply has come yet it stays empty.
    std::optional<Answer> answer; // none while (or when never) answered
    // Counts reply calls, so a command that answered twice would show 2 here.
    int replies = 0;
};

// A phone speaking HTTPS to the backend through curl with its client certificate.
struct Phone
{
    // A reference into TestCertificates::get(), which the fixture also holds for the whole test.
    TestCertificates::Client const& client;
    // phone() names it after the first 8 characters of the fingerprint, so two phones never share
    // their request and response files.
    fs::path scratch;

    struct Reply
    {
        int status = 0;
        std::string body;
    };

    Reply send(std::string_view method, std::uint16_t port, std::string const& path, std::string_view body,
               std::string const& options = "") const
    {
        fs::create_directories(scratch);
        auto const request = scratch / "request";
        auto const response = scratch / "response";
        // The body goes through a file and --data-binary so its bytes reach the server unchanged;
        // -k leaves the server's certificate unchecked while --cert and --key present the phone's
        // own.
        tessaron::testing::write_text(request, body);
        auto const out = run_capture(fmt::format(
            "curl -sS -k --max-time 30 --cert {} --key {} -X {} {} --data-binary @{} -o {} -w '%{{http_code}}' "
            "https://127.0.0.1:{}{}",
            shell_quote(client.cert), shell_quote(client.key), method, options, shell_quote(request.string()),
            shell_quote(response.string()), port, path));
        auto reply = Reply{ 0, tessaron::testing::read_text(response) };
        // -w prints only the status code, so the text after the last newline (or all of it when
        // there is none) is the code, such as "201" giving 201; when curl itself fails the status
        // stays 0.
        if (auto const code = out.output.rfind('\n'); out.status == 0)
        {
            reply.status = std::atoi(out.output.c_str() + (code == std::string::npos ? 0 : code + 1));
        }
        else
        {
            // The body then holds curl's error text instead of a response, which the callers print
            // when a status does not match.
            reply.body = out.output; // curl's complaint
        }
        return reply;
    }

    Reply pair(std::uint16_t port, std::string const& token, std::string const& name) const
    {
        auto body = json::Value::object();
        body["v"] = 1;
        body["token"] = token;
        body["device_name"] = name;
        // The pairing request: version 1 with a code's token and the name the phone gives itself;
        // its status says whether the token was taken.
        return send("POST", port, "/pair", body.dump());
    }

    // Announces and uploads the bytes in one request; the HTTP status of the upload's last answer.
    int upload(std::uint16_t port, std::string const& name, std::string const& content, std::string const& capture_time) const
    {
        auto const file = scratch / "content";
        tessaron::testing::write_text(file, content);
        auto const announced = send("POST", port, "/uploads",
                                    tessaron::testing::announcement(name, content.size(),
                                                                    tessaron::testing::b3sum_base64url(file),
                                                                    std::nullopt, capture_time));
        if (announced.status != 201)
        {
            return announced.status;
        }
        auto const id = json::parse(announced.body).value().value("upload_id", std::string{});
        return send("PATCH", port, "/uploads/" + id, content, "-H 'Upload-Offset: 0'").status;
    }
};

// Calls commands through invoke_commands the way a page does and waits by running the jobs posted
// to the main thread through framework_. The helpers below split an answer into its value or its
// error text, so each test reads as a list of expected results.
class CommandsTest : public testing::ShellTest
{
protected:
    // A call that a page has made: answered by the command's reply, from any thread.
    struct Pending
    {
        // Shared with the reply callback, which may run on another thread after begin returns; the
        // mutex guards both fields, and the shared_ptr keeps them alive for whichever side is
        // last.
        struct Shared
        {
            std::mutex mutex;
            std::optional<Answer> answer;
            int replies = 0;
        };
        CommandDisposition disposition = CommandDisposition::Unknown;
        // A fresh Shared for each Pending; copies of one Pending see the same answer.
        std::shared_ptr<Shared> shared = std::make_shared<Shared>();

        [[nodiscard]] bool answered() const
        {
            auto const lock = std::lock_guard{ shared->mutex };
            return shared->answer.has_value();
        }
        [[nodiscard]] Outcome outcome() const
        {
            auto const lock = std::lock_guard{ shared->mutex };
            return Outcome{ disposition, shared->answer, shared->replies };
        }
    };

    // Calls the command as a page would, without waiting for its answer.
    Pending begin(std::string const& name, Json args = Json::object())
    {
        auto pending = Pending{};
        // The disposition comes back at once; the answer arrives later through the callback, from
        // whichever thread replies.
        pending.disposition = invoke_commands(handle(), CommandCall{ "pair", name, std::move(args) },
                                              [shared = pending.shared](Answer answer)
                                              {
                                                  auto const lock = std::lock_guard{ shared->mutex };
                                                  shared->answer = std::move(answer);
                                                  ++shared->replies;
                                              });
        return pending;
    }

    // Calls the command as a page would and waits (running the jobs posted to the main thread)
    // until it is answered or the time is up.
    Outcome call(std::string const& name, Json args = Json::object(), std::chrono::milliseconds wait = 60s)
    {
        auto const pending = begin(name, std::move(args));
        // Only a handled call can be answered, so an unknown one is not waited for; running out of
        // time is no failure here, the outcome just carries no answer.
        if (pending.disposition == CommandDisposition::Handled)
        {
            (void)framework_.pump_until([&] { return pending.answered(); }, wait);
        }
        return pending.outcome();
    }

    // The answer's value; a failure fails the test and gives null.
    Json value(std::string const& name, Json args = Json::object())
    {
        auto const outcome = call(name, std::move(args));
        EXPECT_EQ(CommandDisposition::Handled, outcome.disposition) << name;
        // Two layers are checked: no answer at all, then an answer that is an error.
        if (!outcome.answer)
        {
            ADD_FAILURE() << name << " was not answered";
            return nullptr;
        }
        if (!*outcome.answer)
        {
            ADD_FAILURE() << name << " failed: " << outcome.answer->error();
            return nullptr;
        }
        return **outcome.answer;
    }

    // The answer's error text; a success fails the test.
    std::string failure(std::string const& name, Json args = Json::object())
    {
        auto const outcome = call(name, std::move(args));
        // No answer and a successful answer both count as not failing.
        if (!outcome.answer || *outcome.answer)
        {
            ADD_FAILURE() << name << " did not fail: " << (outcome.answer ? (*outcome.answer)->dump() : "no answer");
            return {};
        }
        return outcome.answer->error();
    }

    void start(Config const& c)
    {
        write_config(c);
        ASSERT_TRUE(start_backend(handle(), c));
    }

    std::uint16_t port()
    {
        auto const running = app_->running.lock();
        // The optional in the slot is tested directly; 0 when no backend is stored.
        return *running ? (*running)->port() : 0;
    }

    Phone phone(TestCertificates::Client const& client) const
    {
        return Phone{ client, dir_ / ("phone-" + client.fingerprint.substr(0, 8)) };
    }

    // The token of a pairing_start answer's payload.
    static std::string token_of(Json const& info)
    {
        // payload_json is JSON text inside the answer, so it is parsed a second time to reach the
        // token.
        return json::parse(info.at("payload_json").get<std::string>()).value().at("token").get<std::string>();
    }

    [[nodiscard]] static fs::file_time_type modified(fs::path const& path)
    {
        return fs::last_write_time(path);
    }

    fs::path config_file() const
    {
        return config_path(data_dir_);
    }

    std::optional<Config> stored_config() const
    {
        auto loaded = load_config(config_file());
        // A load error and an absent configuration both give none.
        return loaded ? *loaded : std::nullopt;
    }

    TestCertificates const& certs_ = TestCertificates::get();
};

std::vector<std::string> keys_of(Json const& record)
{
    auto keys = std::vector<std::string>{};
    // The keys come in the order the Json type keeps them, which the tests compare against lists
    // in insertion order, so the order of an answer's fields is checked too.
    for (auto const& item : record.items())
    {
        keys.push_back(item.key());
    }
    return keys;
}

std::string not_running()
{
    return translate("error.not_running");
}

TEST_F(CommandsTest, WithoutABackendEachCommandAnswersAsBeforeTheWizard)
{
    struct Row
    {
        char const* name;
        char const* command;
        Json args;
        std::optional<Json> value; // the answer, or none for a failure
        std::string error;
    };
    // Each row is one command with no backend: with a value the answer must be that JSON text,
    // without one it must fail with that error text.
    auto const rows = std::vector<Row>{
        { "status is starting", "get_status", Json::object(), Json::parse(R"({"state":"starting"})"), {} },
        { "no configuration", "get_config", Json::object(), Json(nullptr), {} },
        { "no code without a server", "pairing_start", Json::object(), std::nullopt, not_running() },
        { "stopping does nothing", "pairing_stop", Json::object(), Json(nullptr), {} },
        { "no devices", "list_devices", Json::object(), Json::array(), {} },
        { "no removal", "remove_device", Json{ { "fingerprint", "abc" } }, std::nullopt, not_running() },
        { "no folder to open", "open_target_folder", Json::object(), std::nullopt, "Noch kein Zielordner eingerichtet." },
        { "the log folder opens", "open_log_folder", Json::object(), Json(nullptr), {} },
        { "no layout without set-up", "set_folder_layout", Json{ { "dayFolders", true } }, std::nullopt, "Noch nicht eingerichtet." },
    };
    // Every command must be handled and answered exactly once, never left without a reply.
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const outcome = call(row.command, row.args);
        ASSERT_EQ(CommandDisposition::Handled, outcome.disposition);
        ASSERT_TRUE(outcome.answer);
        EXPECT_EQ(1, outcome.replies);
        if (row.value)
        {
            ASSERT_TRUE(*outcome.answer) << outcome.answer->error();
            EXPECT_EQ(row.value->dump(), (*outcome.answer)->dump());
        }
        else
        {
            ASSERT_FALSE(*outcome.answer) << (*outcome.answer)->dump();
            EXPECT_EQ(row.error, outcome.answer->error());
        }
    }
    // The not-running text follows the UI language, so either translation is accepted.
    EXPECT_TRUE(not_running() == "The server is not running yet – please finish the setup first."
                || not_running() == "Der Server läuft noch nicht – bitte zuerst die Einrichtung abschließen.");
    // Only open_log_folder acts without a backend: it makes the logs folder and opens it.
    EXPECT_EQ(std::vector<fs::path>{ data_dir_ / "logs" }, framework_.opened_folders());
    EXPECT_TRUE(fs::is_directory(data_dir_ / "logs"));
    // None of the calls wrote a configuration.
    EXPECT_FALSE(fs::exists(config_file()));

    auto const locale = value("get_locale");
    EXPECT_EQ(is_german_ui() ? "de" : "en", locale.get<std::string>());

    auto const defaults = value("wizard_defaults");
    // Without a configuration the defaults offer the default folder and name with configured
    // false, in this key order.
    EXPECT_EQ((std::vector<std::string>{ "target_dir", "server_name", "configured" }), keys_of(defaults));
    EXPECT_EQ(default_target_dir().string(), defaults.at("target_dir").get<std::string>());
    EXPECT_EQ(default_server_name(), defaults.at("server_name").get<std::string>());
    EXPECT_FALSE(defaults.at("configured").get<bool>());
}

TEST_F(CommandsTest, WithARunningBackendEachCommandWorksOnItsState)
{
    auto c = config("Büro-PC");
    c.folder_layout = FolderLayout::Day;
    start(c);
    auto const pixel = phone(certs_.ec);

    auto const status = value("get_status");
    // With a backend, get_status answers ready with the live port.
    EXPECT_EQ(fmt::format(R"({{"state":"ready","port":{}}})", port()), status.dump());
    EXPECT_EQ(fmt::format(R"({{"target_dir":{},"server_name":"Büro-PC","day_folders":true}})",
                          Json(c.target_dir.string()).dump()),
              value("get_config").dump());
    auto const defaults = value("wizard_defaults");
    EXPECT_EQ(c.target_dir.string(), defaults.at("target_dir").get<std::string>());
    EXPECT_EQ("Büro-PC", defaults.at("server_name").get<std::string>());
    EXPECT_TRUE(defaults.at("configured").get<bool>());

    // Two codes in a row: only the second pairs.
    auto const first = value("pairing_start");
    auto const second = value("pairing_start");
    EXPECT_EQ((std::vector<std::string>{ "svg", "payload_json", "server_name", "port", "hints", "fingerprint" }),
              keys_of(second));
    EXPECT_TRUE(second.at("svg").get<std::string>().starts_with("<?xml") || second.at("svg").get<std::string>().starts_with("<svg"));
    EXPECT_EQ("Büro-PC", second.at("server_name").get<std::string>());
    EXPECT_EQ(port(), second.at("port").get<std::uint16_t>());
    auto const payload = json::parse(second.at("payload_json").get<std::string>()).value();
    EXPECT_EQ(payload.at("fp"), second.at("fingerprint"));
    EXPECT_EQ(payload.at("hints"), second.at("hints"));
    // The second pairing_start voided the first code, so pairing with it is refused with 403, and
    // the second code pairs.
    auto const refused = pixel.pair(port(), token_of(first), "Pixel");
    EXPECT_EQ(403, refused.status) << refused.body;
    // The name given at pairing is stored as sent, angle brackets included.
    auto const paired = pixel.pair(port(), token_of(second), "Pixel <8>");
    ASSERT_EQ(200, paired.status) << paired.body;

    auto const devices = value("list_devices");
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(certs_.ec.fingerprint, devices[0].at("fingerprint").get<std::string>());
    EXPECT_EQ("Pixel <8>", devices[0].at("display_name").get<std::string>());
    // A device record has four fields.
    EXPECT_EQ(4u, devices[0].size());

    // pairing_stop makes the code on show unusable.
    auto const third = value("pairing_start");
    EXPECT_EQ(nullptr, value("pairing_stop"));
    // Another phone tries the voided code, as the first one is already paired.
    EXPECT_EQ(403, phone(certs_.ec_other).pair(port(), token_of(third), "Tablet").status);

    // A fingerprint that no device has: false, and the file is not rewritten.
    auto const devices_file = data_dir_ / "paired_devices.json";
    // The 20 ms pause makes any rewrite of the file show in its write time.
    auto const before = modified(devices_file);
    std::this_thread::sleep_for(20ms);
    // A trailing space makes the fingerprint match no device, so nothing is removed and the answer
    // is false.
    EXPECT_EQ(false, value("remove_device", { { "fingerprint", certs_.ec.fingerprint + " " } }).get<bool>());
    EXPECT_EQ(before, modified(devices_file));
    EXPECT_EQ(true, value("remove_device", { { "fingerprint", certs_.ec.fingerprint } }).get<bool>());
    // After the removal the file holds an empty list.
    EXPECT_EQ("[]", tessaron::testing::read_text(devices_file));
    EXPECT_EQ("[]", value("list_devices").dump());
    // The removed phone is refused from then on.
    EXPECT_EQ(403, pixel.send("GET", port(), "/info", "").status);

    // The target folder is made again when it is gone, then opened.
    fs::remove_all(c.target_dir);
    // Opening the target folder first makes it again when it is gone, then hands it to the
    // framework.
    EXPECT_EQ(nullptr, value("open_target_folder"));
    EXPECT_TRUE(fs::is_directory(c.target_dir));
    EXPECT_EQ(std::vector<fs::path>{ c.target_dir }, framework_.opened_folders());
    // With the folder opener set to fail, both open commands pass its error text through
    // unchanged.
    framework_.failures.open_folder = "No such file or directory";
    EXPECT_EQ("No such file or directory", failure("open_target_folder"));
    EXPECT_EQ("No such file or directory", failure("open_log_folder"));
}

TEST_F(CommandsTest, AFailedSaveOfTheDeviceListIsTheRemovalsError)
{
    start(config());
    auto const info = value("pairing_start");
    ASSERT_EQ(200, phone(certs_.ec).pair(port(), token_of(info), "Pixel").status);
    // A folder where the list's temporary file goes makes the save fail.
    fs::create_directories(data_dir_ / "paired_devices.json.tmp" / "x");
    auto const error = failure("remove_device", { { "fingerprint", certs_.ec.fingerprint } });
    EXPECT_FALSE(error.empty());
    // The device is gone from list_devices although its removal answered with an error: the
    // running state drops it even when the file cannot be saved.
    EXPECT_EQ("[]", value("list_devices").dump());
}

TEST_F(CommandsTest, UnknownNamesAreDeclinedWithoutAnAnswer)
{
    // Names must match exactly: a different case, spaces around it or a hyphen make a name
    // unknown, and an unknown name gets no reply.
    for (auto const* name : { "Get_status", "get_status ", " get_status", "", "GET_LOCALE", "wizard-finish", "get_secrets" })
    {
        SCOPED_TRACE(name);
        auto const outcome = call(name, Json::object(), 100ms);
        EXPECT_EQ(CommandDisposition::Unknown, outcome.disposition);
        EXPECT_EQ(0, outcome.replies);
    }
    for (auto const name : COMMAND_NAMES)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(CommandDisposition::Handled, call(std::string{ name }, Json::object(), 100ms).disposition);
    }
}

TEST_F(CommandsTest, AMissingOrMistypedArgumentIsRefusedBeforeTheCommandRuns)
{
    struct Row
    {
        char const* name;
        char const* command;
        Json args;
        std::string error;
    };
    // Each text names the command, the key, the kind expected and what came instead; keys are
    // camelCase, so day_folders is not read as dayFolders.
    auto const rows = std::vector<Row>{
        { "no fingerprint", "remove_device", Json::object(),
          "remove_device needs fingerprint: a text, and none was given" },
        { "a number as fingerprint", "remove_device", Json{ { "fingerprint", 5 } },
          "remove_device needs fingerprint: a text, not the number 5" },
        { "a list as fingerprint", "remove_device", Json{ { "fingerprint", Json::array({ "fp" }) } },
          "remove_device needs fingerprint: a text, not a list" },
        { "snake case key", "set_folder_layout", Json{ { "day_folders", true } },
          "set_folder_layout needs dayFolders: true or false, and none was given" },
        { "a text as boolean", "set_folder_layout", Json{ { "dayFolders", "true" } },
          "set_folder_layout needs dayFolders: true or false, not the text \"true\"" },
        { "wizard without a name", "wizard_finish", Json{ { "targetDir", "/x" }, { "dayFolders", false } },
          "wizard_finish needs serverName: a text, and none was given" },
        { "wizard with null folder", "wizard_finish", Json{ { "targetDir", nullptr }, { "serverName", "PC" }, { "dayFolders", false } },
          "wizard_finish needs targetDir: a text, not null" },
        { "wizard with a number for the layout", "wizard_finish",
          Json{ { "targetDir", (dir_ / "t").string() }, { "serverName", "PC" }, { "dayFolders", 1 } },
          "wizard_finish needs dayFolders: true or false, not the number 1" },
    };
    auto const capture = log::Capture{};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error, failure(row.command, row.args));
    }
    // The refusals come before the command's body: nothing is logged as invoked, no folder is
    // made, no configuration saved.
    EXPECT_TRUE(capture.with_message("wizard_finish invoked").empty());
    EXPECT_FALSE(fs::exists(dir_ / "t"));
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(CommandsTest, WizardFinishRefusesEmptyTextsAndTrimsUnicodeWhiteSpace)
{
    struct Row
    {
        char const* name;
        std::string target;
        std::string server;
        std::string error;
    };
    auto const folder = (dir_ / "photos").string();
    // Checks run folder first, then name, then length, as the folder row with an empty name shows;
    // the non-ASCII spaces in these rows are trimmed like ASCII ones, leaving empty texts.
    auto const rows = std::vector<Row>{
        { "empty folder", "", "PC", translate("error.target_dir") },
        { "spaces only", "   ", "PC", translate("error.target_dir") },
        { "tabs, line breaks, no-break and ideographic space", "\t\n\u00a0\u3000\u2003", "PC", translate("error.target_dir") },
        { "folder checked before the name", " ", "", translate("error.target_dir") },
        { "empty name", folder, "", translate("error.server_name") },
        { "white space name", folder, "\u2028 \u00a0\u205f", translate("error.server_name") },
        { "65 characters", folder, std::string(65, 'x'), translate("error.server_name_long") },
        { "65 two-byte characters", folder, [] { std::string t; for (int i = 0; i < 65; ++i) t += "\u00e4"; return t; }(),
          translate("error.server_name_long") },
        { "a long name with spaces around", folder, "  " + std::string(300, 'y') + "  ", translate("error.server_name_long") },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error, failure("wizard_finish", { { "targetDir", row.target }, { "serverName", row.server }, { "dayFolders", false } }));
        // A refused call leaves no trace: no folder, no configuration, no backend.
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(fs::exists(config_file()));
        EXPECT_FALSE(app_->running.lock()->has_value());
    }
    EXPECT_TRUE(translate("error.target_dir") == "Please choose a target folder."
                || translate("error.target_dir") == "Bitte einen Zielordner wählen.");

    // 64 characters is the most a certificate's name holds; 64 four-byte characters fit too.
    auto longest = std::string{};
    for (auto i = 0; i < 64; ++i)
    {
        longest += "\U0001F600";
    }
    // 64 four-byte characters are 256 bytes but 64 characters, so the name passes and is stored
    // without the spaces around it.
    EXPECT_EQ(nullptr, value("wizard_finish", { { "targetDir", folder }, { "serverName", " " + longest + " " }, { "dayFolders", false } }));
    ASSERT_TRUE(stored_config());
    EXPECT_EQ(longest, stored_config()->server_name);
    EXPECT_TRUE(app_->running.lock()->has_value());

    auto const capture = log::Capture{};
    auto const raw_target = "\u3000 " + folder + " \n";
    // The raw texts carry Unicode spaces at both ends; only the trimmed texts are used.
    EXPECT_EQ(nullptr, value("wizard_finish", { { "targetDir", raw_target }, { "serverName", "\u00a0 Büro-PC\u2003" }, { "dayFolders", true } }));
    EXPECT_TRUE(fs::is_directory(folder));
    // The folder made is the trimmed path, not one with a trailing space.
    EXPECT_FALSE(fs::exists(folder + " "));
    // The stored configuration holds the trimmed texts, DEFAULT_PORT as saved by the earlier call,
    // and Day for dayFolders true.
    EXPECT_EQ(
        (Config{ .target_dir = folder, .server_name = "Büro-PC", .preferred_port = DEFAULT_PORT, .folder_layout = FolderLayout::Day }),
        stored_config());
    EXPECT_TRUE(app_->running.lock()->has_value());

    auto const invoked = capture.with_message("wizard_finish invoked");
    ASSERT_EQ(1u, invoked.size());
    // The log keeps the texts as they were given, untrimmed and quoted, so what was typed can be
    // seen there.
    EXPECT_EQ(log::quoted("target_dir", raw_target).value, log::field_value(invoked[0], "target_dir"));
    EXPECT_EQ(log::quoted("server_name", "\u00a0 Büro-PC\u2003").value, log::field_value(invoked[0], "server_name"));
    EXPECT_EQ("true", log::field_value(invoked[0], "day_folders"));
    EXPECT_EQ(1u, capture.with_message("backend started from wizard").size());
    EXPECT_EQ(R"({"state":"ready","port":)" + std::to_string(port()) + "}", value("get_status").dump());
}

// The folder is the same whichever folder the program was started from: "~" is the home folder,
// any other relative folder is refused.
TEST_F(CommandsTest, WizardFinishTakesTildeAsTheHomeFolderAndRefusesRelativeFolders)
{
    auto const home = dir_ / "home";
    auto const started_in = dir_ / "started-in";
    fs::create_directories(home);
    fs::create_directories(started_in);
    // HOME points below dir_, so "~" expands into the test's own folder.
    auto const home_guard = tessaron::testing::EnvGuard{ "HOME", home.string() };
    auto const previous = fs::current_path();
    // The working folder is moved to a folder of its own, so anything a relative path created
    // there would show in the check after each row.
    fs::current_path(started_in);
    struct Row
    {
        char const* name;
        std::string typed;
        std::optional<fs::path> saved; // none: refused with error.target_dir
    };
    auto const rows = std::vector<Row>{
        { "below the home folder", "~/Fotos", home / "Fotos" },
        { "with spaces around", " \u00a0~/Bilder 2026\t", home / "Bilder 2026" },
        { "the home folder", "~", home },
        { "a plain name", "Fotos", std::nullopt },
        { "below the current folder", "./Fotos", std::nullopt },
        { "up from the current folder", "../Fotos", std::nullopt },
        { "another user's home", "~ana/Fotos", std::nullopt },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row starts with no config.json, so a refused row cannot be mistaken for a save left
        // by an earlier one.
        fs::remove(config_file());
        auto const args = Json{ { "targetDir", row.typed }, { "serverName", "PC" }, { "dayFolders", false } };
        if (row.saved)
        {
            EXPECT_EQ(nullptr, value("wizard_finish", args));
            auto const stored = stored_config();
            ASSERT_TRUE(stored);
            EXPECT_EQ(*row.saved, stored->target_dir);
            EXPECT_TRUE(fs::is_directory(*row.saved));
        }
        else
        {
            EXPECT_EQ(translate("error.target_dir"), failure("wizard_finish", args));
            EXPECT_FALSE(fs::exists(config_file()));
        }
        EXPECT_TRUE(fs::is_empty(started_in));
    }
    fs::current_path(previous);
}

TEST_F(CommandsTest, WizardFinishKeepsThePreferredPortOfAReadableConfiguration)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> existing; // config.json's bytes before the call
        std::uint16_t port;
    };
    // The port is taken from config.json only when the whole file loads: missing, not JSON, or a
    // port given as a string all fall back to DEFAULT_PORT.
    auto const rows = std::vector<Row>{
        { "readable", R"({"target_dir":"/old","server_name":"Old","preferred_port":9000,"folder_layout":"day"})", 9000 },
        { "missing", std::nullopt, DEFAULT_PORT },
        { "not JSON", "{ preferred_port: 9000", DEFAULT_PORT },
        { "wrong type", R"({"target_dir":"/old","server_name":"Old","preferred_port":"9000"})", DEFAULT_PORT },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove(config_file());
        if (row.existing)
        {
            tessaron::testing::write_text(config_file(), *row.existing);
        }
        EXPECT_EQ(nullptr, value("wizard_finish", { { "targetDir", (dir_ / "target").string() }, { "serverName", "New" }, { "dayFolders", false } }));
        auto const stored = stored_config();
        ASSERT_TRUE(stored);
        EXPECT_EQ(row.port, stored->preferred_port);
        // The layout and name always come from the call, whatever the old file had: dayFolders
        // false gives Month.
        EXPECT_EQ(FolderLayout::Month, stored->folder_layout);
        EXPECT_EQ("New", stored->server_name);
    }
}

TEST_F(CommandsTest, WizardFinishReportsTheFolderTheSaveAndTheStartWithTheirTexts)
{
    auto const blocker = dir_ / "file";
    tessaron::testing::write_text(blocker, "x");
    // The first of three failure points: the folder cannot be made below a regular file, and the
    // system's error text follows the prefix.
    EXPECT_EQ("Zielordner nicht anlegbar: Not a directory",
              failure("wizard_finish", { { "targetDir", (blocker / "sub").string() }, { "serverName", "PC" }, { "dayFolders", false } }));
    EXPECT_FALSE(fs::exists(config_file()));

    // config.json is a folder: the save fails, the created target folder stays.
    fs::create_directories(config_file() / "x");
    auto const saved = failure("wizard_finish", { { "targetDir", (dir_ / "made").string() }, { "serverName", "PC" }, { "dayFolders", false } });
    EXPECT_TRUE(saved.starts_with("Konfiguration nicht speicherbar: ")) << saved;
    EXPECT_GT(saved.size(), std::string_view{ "Konfiguration nicht speicherbar: " }.size());
    EXPECT_TRUE(fs::is_directory(dir_ / "made"));
    // Removed so the next call can save again.
    fs::remove_all(config_file());

    // An unreadable device list makes the start fail; config.json stays as saved, and the tray shows
    // the failure as it does for a failed start at setup.
    *app_->tray.lock() = TrayHandles{};
    // An unparsable device list makes the start fail after config.json was saved.
    tessaron::testing::write_text(data_dir_ / "paired_devices.json", "[{");
    auto const capture = log::Capture{};
    auto const started = failure("wizard_finish", { { "targetDir", (dir_ / "made").string() }, { "serverName", "PC" }, { "dayFolders", true } });
    EXPECT_TRUE(started.starts_with("could not read paired_devices.json: ")) << started;
    auto const logged = capture.with_message("backend start from wizard failed");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(log::Level::Error, logged[0].level);
    // The error logged is exactly the text the page got.
    EXPECT_EQ(started, log::field_value(logged[0], "error"));
    EXPECT_TRUE(capture.with_message("backend started from wizard").empty());
    ASSERT_TRUE(stored_config());
    EXPECT_EQ(FolderLayout::Day, stored_config()->folder_layout);
    EXPECT_FALSE(app_->running.lock()->has_value());
    EXPECT_EQ(not_running(), failure("pairing_start"));
    // The tray is updated by a job posted to the main thread, so the jobs are run before the item
    // text and tooltip are read.
    framework_.run_posted();
    // The start error is wrapped in error.server_start, then in status.error; the tooltip puts a
    // fixed prefix in front of the same text.
    auto const shown = translate_args("status.error", { { "message", translate_args("error.server_start", { { "error", started } }) } });
    EXPECT_EQ(shown, framework_.item_text("status"));
    EXPECT_EQ("Tessaron \u2013 " + shown, framework_.tooltip());
}

// Stands for a slow disk under the state files: once armed, the first save whose file passes the
// test waits until the gate is opened; every other save passes at once.
class SaveGate : public tessaron::testing::Gate
{
public:
    SharedSave::BeforeCommit hook()
    {
        // Runs inside every save before it commits; only the save that take picks blocks in pass
        // until the gate is opened, and the tests learn that it did through wait_entered.
        return [this](fs::path const& target)
        {
            if (take(target))
            {
                pass();
            }
        };
    }

    void arm(std::function<bool(fs::path const&)> matches)
    {
        // Arming replaces any earlier predicate; it stays in force until one save matches.
        auto const lock = std::lock_guard{ mutex_ };
        matches_ = std::move(matches);
    }

private:
    // Whether this save is the one to hold; disarms then.
    bool take(fs::path const& target)
    {
        auto const lock = std::lock_guard{ mutex_ };
        if (!matches_ || !matches_(target))
        {
            return false;
        }
        // Cleared under the lock, so of two saves that match at once only the first is held.
        matches_ = nullptr;
        return true;
    }

    std::mutex mutex_;
    std::function<bool(fs::path const&)> matches_;
};

class FolderLayoutTest : public CommandsTest
{
protected:
    // A paired phone that has uploaded three files captured on different days of one month.
    void SetUp() override
    {
        CommandsTest::SetUp();
        // Set before start, so the backend started here uses the hook on its saves.
        backend_options_.before_save_commit = save_gate_.hook();
        start(config());
        auto const info = value("pairing_start");
        ASSERT_EQ(200, pixel().pair(port(), token_of(info), "Pixel").status);
        // The capture times fall on two days of July 2025: the month layout puts all three in
        // 2025/2025-07, the day layout splits them into 2025-07-14 and 2025-07-15.
        for (auto const& [name, time] : FILES)
        {
            ASSERT_EQ(201, pixel().upload(port(), name, std::string{ "content of " } + name, time)) << name;
        }
    }

    // The paths of the stored files below the device folder, sorted.
    std::vector<std::string> stored() const
    {
        auto paths = std::vector<std::string>{};
        for (auto const& entry : fs::recursive_directory_iterator(dir_ / "target" / "Pixel"))
        {
            if (entry.is_regular_file())
            {
                // Relative to the device folder, so target/Pixel/2025/2025-07/a.jpg gives
                // 2025/2025-07/a.jpg.
                paths.push_back(fs::relative(entry.path(), dir_ / "target" / "Pixel").string());
            }
        }
        std::ranges::sort(paths);
        return paths;
    }

    void TearDown() override
    {
        // Opened before the backends go: a held save would keep its state alive.
        save_gate_.open();
        CommandsTest::TearDown();
    }

    // Every index entry of the phone, read from its index file.
    std::vector<IndexEntry> index_entries() const
    {
        auto store = IndexStore{ index_dir(data_dir_) };
        auto const loaded = store.read_device_index(certs_.ec.fingerprint);
        EXPECT_TRUE(loaded) << loaded.error().text;
        // A failed read has already been reported by the EXPECT and gives an empty list.
        return loaded ? **loaded : std::vector<IndexEntry>{};
    }

    // The names of the upload sessions in sessions.json, sorted.
    std::vector<std::string> session_names() const
    {
        auto const loaded = load_sessions(data_dir_ / "sessions.json");
        // A failed load has already been reported by the EXPECT and gives no names.
        EXPECT_TRUE(loaded) << loaded.error().text;
        auto names = std::vector<std::string>{};
        for (auto const& session : loaded ? loaded->sessions : std::vector<UploadSession>{})
        {
            names.push_back(session.name);
        }
        std::ranges::sort(names);
        return names;
    }

    // The phone's announcement of a file of that name and content.
    Phone::Reply announce(std::uint16_t to_port, std::string const& name, std::string const& content) const
    {
        // Each name gets its own content file, so the hash announced is that of this content.
        auto const file = dir_ / ("announced-" + name);
        tessaron::testing::write_text(file, content);
        return pixel().send(
            "POST", to_port, "/uploads",
            tessaron::testing::announcement(name, content.size(), tessaron::testing::b3sum_base64url(file)));
    }

    SaveGate save_gate_;

    static constexpr std::pair<char const*, char const*> FILES[] = {
        { "a.jpg", "2025-07-14T10:00:00Z" },
        { "b.jpg", "2025-07-15T10:00:00Z" },
        { "c.mp4", "2025-07-15T12:00:00Z" },
    };
    // Made when used: the test's folder exists only from SetUp on.
    Phone pixel() const
    {
        return phone(certs_.ec);
    }
};

TEST_F(FolderLayoutTest, SwitchingMovesTheStoredFilesAndAnswersAfterTheRestart)
{
    ASSERT_EQ((std::vector<std::string>{ "2025/2025-07/a.jpg", "2025/2025-07/b.jpg", "2025/2025-07/c.mp4" }), stored());
    auto const old_port = port();

    auto const report = value("set_folder_layout", { { "dayFolders", true } });
    // All three files change folder going from months to days.
    EXPECT_EQ(R"({"moved":3,"unchanged":0,"missing":0,"errors":0})", report.dump());
    // Answered only after the restart and the re-sort: the files are in place and the new server listens.
    EXPECT_EQ((std::vector<std::string>{ "2025/2025-07-14/a.jpg", "2025/2025-07-15/b.jpg", "2025/2025-07-15/c.mp4" }), stored());
    EXPECT_EQ(FolderLayout::Day, stored_config()->folder_layout);
    EXPECT_NE(0, port());
    (void)old_port;
    // A new upload goes into a day folder.
    ASSERT_EQ(201, pixel().upload(port(), "d.jpg", "content of d", "2025-08-01T12:00:00Z"));
    EXPECT_TRUE(fs::exists(dir_ / "target" / "Pixel" / "2025" / "2025-08-01" / "d.jpg"));

    // The layout in force again: no save, no restart, a re-sort all the same.
    auto const config_written = modified(config_file());
    // Watched, not held: the next restart waits until the old server's state is released.
    auto const before = std::weak_ptr{ app_->running.lock()->value().state };
    std::this_thread::sleep_for(20ms);
    // The layout in force again: a, b, c and the new d are already in place, so 4 unchanged and
    // none moved.
    EXPECT_EQ(R"({"moved":0,"unchanged":4,"missing":0,"errors":0})", value("set_folder_layout", { { "dayFolders", true } }).dump());
    EXPECT_EQ(config_written, modified(config_file()));
    // The same state object is running, so no restart happened.
    EXPECT_EQ(before.lock(), app_->running.lock()->value().state);

    // Back to months, with one file gone meanwhile.
    fs::remove(dir_ / "target" / "Pixel" / "2025" / "2025-07-15" / "b.jpg");
    // With b deleted, a, c and d move back to month folders (3) and b counts as missing (1).
    EXPECT_EQ(R"({"moved":3,"unchanged":0,"missing":1,"errors":0})", value("set_folder_layout", { { "dayFolders", false } }).dump());
    EXPECT_EQ((std::vector<std::string>{ "2025/2025-07/a.jpg", "2025/2025-07/c.mp4", "2025/2025-08/d.jpg" }), stored());
    EXPECT_EQ(FolderLayout::Month, stored_config()->folder_layout);
}

TEST_F(FolderLayoutTest, AFailedRestartLeavesTheNewLayoutSavedAndNoBackend)
{
    // The device list cannot be read by the next start.
    *app_->tray.lock() = TrayHandles{};
    tessaron::testing::write_text(data_dir_ / "paired_devices.json", "not json");
    auto const error = failure("set_folder_layout", { { "dayFolders", true } });
    EXPECT_TRUE(error.starts_with("could not read paired_devices.json: ")) << error;
    // No server runs: the tray says so with the start's error, not the old server's last status.
    auto const shown = translate_args("status.error", { { "message", translate_args("error.server_start", { { "error", error } }) } });
    // The tray's update may come after the answer, so the main-thread jobs are run until it shows.
    EXPECT_TRUE(framework_.pump_until([&] { return framework_.item_text("status") == shown; }, 10s))
        << framework_.item_text("status");
    EXPECT_EQ(FolderLayout::Day, stored_config()->folder_layout);
    EXPECT_FALSE(app_->running.lock()->has_value());
    // The files stay where they were: the failed start ran no re-sort.
    EXPECT_EQ((std::vector<std::string>{ "2025/2025-07/a.jpg", "2025/2025-07/b.jpg", "2025/2025-07/c.mp4" }), stored());

    // Without a backend: the stored layout again cannot re-sort; the other one starts a backend.
    EXPECT_EQ(not_running(), failure("set_folder_layout", { { "dayFolders", true } }));
    tessaron::testing::write_text(data_dir_ / "paired_devices.json",
                                  fmt::format(R"([{{"fingerprint":"{}","display_name":"Pixel","folder_name":"Pixel","paired_at":"2026-02-26T14:03:07Z"}}])",
                                              certs_.ec.fingerprint));
    // Asking for Month changes the configuration and starts a backend, whose re-sort finds all
    // three files already in month folders.
    EXPECT_EQ(R"({"moved":0,"unchanged":3,"missing":0,"errors":0})", value("set_folder_layout", { { "dayFolders", false } }).dump());
    EXPECT_TRUE(app_->running.lock()->has_value());
}

// A replacement builds the next state of the data folder only once the old server has ended: a
// request that still runs on the old server holds the start back until it is done.
TEST_F(FolderLayoutTest, ARestartWaitsForTheOldServersRequestsBeforeItBuildsTheNextState)
{
    auto hold = std::atomic<bool>{ false };
    auto entered = std::promise<void>{};
    auto gate = std::promise<void>{};
    auto const opened = gate.get_future().share();
    // Called while the old server answers /info: exchange(false) lets only the first call after
    // hold is set block, and entered tells the test that the request is inside the old server.
    backend_options_.free_space_of = [&](StorageRoot const&) -> Result<std::uint64_t, StorageError> {
        if (hold.exchange(false))
        {
            entered.set_value();
            opened.wait();
        }
        // 2^40 bytes, so free space never limits anything here.
        return std::uint64_t{ 1 } << 40;
    };
    start(config());
    hold = true;
    auto const old_port = port();
    auto request = std::async(std::launch::async, [&] { return pixel().send("GET", old_port, "/info", ""); });
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(30s));

    // start_backend blocks its caller, so it runs on a thread of its own; it must not finish while
    // the request still holds the old state.
    auto restart = std::async(std::launch::async, [&] { return start_backend(handle(), config()).has_value(); });
    // The old server's request still runs: no new state, no server.
    EXPECT_EQ(std::future_status::timeout, restart.wait_for(500ms));
    // The old backend is already out of the running slot while the start waits.
    EXPECT_FALSE(app_->running.lock()->has_value());

    gate.set_value();
    ASSERT_EQ(std::future_status::ready, restart.wait_for(60s));
    EXPECT_TRUE(restart.get());
    EXPECT_TRUE(app_->running.lock()->has_value());
    request.wait();
}

// A request of the old server that is still saving (a slow disk, a long hash check) holds the
// replacement back for as long as it takes, while the tray says that no server is up yet; the
// session it saves and the ones the new server makes afterwards all stay.
TEST_F(FolderLayoutTest, AReplacementWaitsForTheOldServersRequestHoweverLongAndLosesNoSession)
{
    *app_->tray.lock() = TrayHandles{};
    auto const old_port = port();
    auto const starting = status_text(Status{ Status::Starting{} });
    auto const ready = [&](std::uint16_t on)
    {
        return status_text(Status{ Status::Ready{ on } });
    };
    // The tray must show the old server ready first, so the starting text seen later is the
    // replacement's.
    ASSERT_TRUE(framework_.pump_until([&] { return framework_.item_text("status") == ready(old_port); }));

    auto const old_state = std::weak_ptr{ app_->running.lock()->value().state };
    // Only a save of sessions.json is held: the one the announcement makes.
    save_gate_.arm([](fs::path const& target) { return target.filename() == "sessions.json"; });
    auto first = std::async(std::launch::async, [&] { return announce(old_port, "e.jpg", "content of e"); });
    ASSERT_TRUE(save_gate_.wait_entered(30s));

    // The async form lets the test keep running main-thread jobs while the start waits.
    auto replacing = net::co_spawn(runtime_->executor(), start_backend_async(handle(), config()), net::use_future);
    EXPECT_TRUE(framework_.pump_until([&] { return framework_.item_text("status") == starting; }))
        << framework_.item_text("status");
    // The old server goes on changing its status (its request still reports), which the tray no
    // longer shows.
    if (auto const old = old_state.lock())
    {
        // The old server's status still changes; the tray must keep showing that a server is
        // starting.
        old->status.update_transfer("held", "Pixel", "e.jpg", 50);
    }
    (void)framework_.pump_until([] { return false; }, 300ms);
    EXPECT_EQ(std::future_status::timeout, replacing.wait_for(0s)) << "the new state was built while the old one saved";
    EXPECT_EQ(starting, framework_.item_text("status")) << "the stopped server's status came back";

    save_gate_.open();
    (void)first.get(); // answered, or cut off with its connection: the session is saved either way
    ASSERT_EQ(std::future_status::ready, replacing.wait_for(60s));
    ASSERT_TRUE(replacing.get());
    // The new server accepts an announcement of its own once it is up.
    ASSERT_EQ(201, announce(port(), "f.jpg", "content of f").status);
    // Both sessions survive: e from the old server's held save and f from the new server.
    EXPECT_EQ((std::vector<std::string>{ "e.jpg", "f.jpg" }), session_names());
    EXPECT_TRUE(framework_.pump_until([&] { return framework_.item_text("status") == ready(port()); }))
        << framework_.item_text("status");
}

// Two switches that overlap run one after the other: the second one saves its layout and
// replaces the backend only once the first one's re-sort (slow here: its index save is held) has
// written its entries back, so every entry names its file, in the layout that config.json names.
TEST_F(FolderLayoutTest, OverlappingSwitchesRunOneAfterTheOtherAndEveryEntryNamesItsFile)
{
    // Holds the first save into the index folder: the re-sort writing its entries back.
    save_gate_.arm([](fs::path const& target) { return target.parent_path().filename() == "index"; });
    auto const to_days = begin("set_folder_layout", { { "dayFolders", true } });
    ASSERT_TRUE(save_gate_.wait_entered(30s));
    // Begun while the first switch's save is held.
    auto const to_months = begin("set_folder_layout", { { "dayFolders", false } });
    (void)framework_.pump_until([] { return false; }, 300ms);
    // Neither switch answers while that save is held.
    EXPECT_FALSE(to_days.answered());
    EXPECT_FALSE(to_months.answered()) << "the second switch ran beside the first";
    EXPECT_EQ(FolderLayout::Day, stored_config()->folder_layout) << "the second switch saved its layout meanwhile";

    save_gate_.open();
    ASSERT_TRUE(framework_.pump_until([&] { return to_days.answered() && to_months.answered(); }, 60s));
    auto const days = to_days.outcome().answer.value();
    auto const months = to_months.outcome().answer.value();
    ASSERT_TRUE(days) << days.error();
    ASSERT_TRUE(months) << months.error();
    // Each switch moved all 3 files: the second ran on the files the first had put into day
    // folders.
    EXPECT_EQ(R"({"moved":3,"unchanged":0,"missing":0,"errors":0})", days->dump());
    EXPECT_EQ(R"({"moved":3,"unchanged":0,"missing":0,"errors":0})", months->dump());

    // The later switch decides: config.json and the files agree on months.
    EXPECT_EQ(FolderLayout::Month, stored_config()->folder_layout);
    EXPECT_EQ((std::vector<std::string>{ "2025/2025-07/a.jpg", "2025/2025-07/b.jpg", "2025/2025-07/c.mp4" }), stored());
    auto const entries = index_entries();
    ASSERT_EQ(3u, entries.size());
    for (auto const& entry : entries)
    {
        EXPECT_TRUE(fs::is_regular_file(entry.stored_path)) << entry.stored_path;
        // Every index entry names a file that exists in a 2025-07 folder.
        EXPECT_EQ("2025-07", fs::path{ entry.stored_path }.parent_path().filename()) << entry.stored_path;
    }
}

// While pairing_start issues a code, a replacement that comes meanwhile waits: it takes the old
// backend out (withdrawing its announcement) only after the answer, whose code the server that
// ran then accepted; the pages then learn that the code is void and get one from the new server.
TEST_F(CommandsTest, PairingStartHoldsOffAReplacementUntilItHasAnswered)
{
    write_config(config());
    start_announced(config());
    auto const old_port = port();
    auto replacing = std::future<Result<void, BackendStartError>>{};
    auto withdrawn_meanwhile = std::optional<bool>{};
    // Set on the thread that calls pairing_start, before it does.
    app_->running.lock()->value().state->before_pairing_token = [&]
    {
        if (withdrawn_meanwhile)
        {
            return;
        }
        replacing = net::co_spawn(runtime_->executor(), start_backend_async(handle(), config()), net::use_future);
        auto const deadline = std::chrono::steady_clock::now() + 300ms;
        while (mdns().withdrawals().empty() && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(5ms);
        }
        // A withdrawal seen within those 300 ms would mean the replacement took the old backend
        // out while the code was being issued.
        withdrawn_meanwhile = !mdns().withdrawals().empty();
    };
    auto const resets_before = framework_.emitted(PAIRING_RESET_EVENT).size();

    auto const info = value("pairing_start");
    ASSERT_TRUE(withdrawn_meanwhile.has_value());
    EXPECT_FALSE(*withdrawn_meanwhile) << "the backend was replaced while its code was being issued";
    // The code is the old server's: its port is in the answer.
    EXPECT_EQ(old_port, info.value("port", 0));

    ASSERT_EQ(std::future_status::ready, replacing.wait_for(60s));
    ASSERT_TRUE(replacing.get());
    // Exactly one withdrawal, the old announcement, made after the answer.
    EXPECT_EQ(1u, mdns().withdrawals().size());
    EXPECT_TRUE(framework_.pump_until([&] { return framework_.emitted(PAIRING_RESET_EVENT).size() > resets_before; }));
    auto const fresh = value("pairing_start");
    // A code fetched after the reset comes from the new server, and it pairs.
    EXPECT_EQ(200, phone(certs_.ec).pair(port(), token_of(fresh), "Pixel").status);
}

TEST_F(CommandsTest, SetFolderLayoutReportsAnUnreadableConfiguration)
{
    tessaron::testing::write_text(config_file(), "{\"target_dir\":");
    auto const error = failure("set_folder_layout", { { "dayFolders", true } });
    EXPECT_FALSE(error.empty());
    // The command answers with the configuration's load error text as it is.
    EXPECT_EQ(load_config(config_file()).error().text, error);
}

TEST(PageTextsTest, TheStatusTextsOfThePagesAreTheNativeOnes)
{
    // Reads the pages' translation table from the source tree; the English block runs up to the
    // German one, the German one to the end of the file.
    auto const table = tessaron::testing::read_text(fs::path{ TESSARON_SOURCE_DIR } / "desktop/src/i18n.js");
    auto const en = table.find("    en: {");
    auto const de = table.find("    de: {");
    ASSERT_NE(std::string::npos, en);
    ASSERT_NE(std::string::npos, de);
    for (auto const* key : { "status.starting", "status.ready", "status.receiving", "status.error" })
    {
        SCOPED_TRACE(key);
        for (auto const& [language, start, end] : { std::tuple{ Language::English, en, de }, std::tuple{ Language::German, de, table.size() } })
        {
            // Each native text must appear as a whole line in that file's exact format,
            // indentation and quotes included, inside its own language's block.
            auto const line = fmt::format("        '{}': '{}',\n", key, translate(key, language));
            auto const found = table.find(line, start);
            EXPECT_TRUE(found != std::string::npos && found < end) << line;
        }
    }
}

} // namespace
} // namespace tessaron::desktop
