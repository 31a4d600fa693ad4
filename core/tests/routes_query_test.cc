/*
 * Tests the server's pairing, /info and /manifest routes, first by calling the router in memory
 * and then over TLS with curl. RoutesQueryTest builds a server state and router in a temporary
 * folder. Its call() turns a method, path, optional client fingerprint and body into a Request,
 * runs the router on a fresh io_context, and pulls any streamed body into one Answer. Tests pair
 * phones with codes from start_pairing, then check statuses, exact JSON bodies, headers, log
 * records, events, the saved device list and the per-phone index. RoutesQueryNetworkTest repeats
 * the flow with curl over HTTP/1.1 and HTTP/2, and skips itself when curl or openssl is absent.
 */
#include "logging.h"
#include "server/handlers/info.h"
#include "server/routes.h"
#include "server/state.h"
#include "server_test_support.h"
#include "test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;
using testing::CommandOutput;
using testing::run_capture;
using testing::TestCertificates;

// Two distinct client fingerprints that stand for two phones; tests pass them where a TLS client
// certificate's fingerprint would go.
constexpr auto PHONE = "phone-fingerprint-aaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr auto OTHER = "phone-fingerprint-bbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Exact refusal bodies, compared byte for byte with the router's answers, so their text must match
// the server's messages.
constexpr auto NOT_PAIRED = R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})";
constexpr auto BAD_TOKEN =
    R"({"error":"bad_token","message":"Pairing-Code unbekannt, abgelaufen oder bereits verwendet."})";

// A router response flattened for assertions: call() appends every streamed piece to body, so a
// test sees one string whether or not the route streamed.
struct Answer
{
    std::uint16_t status = 0;
    Headers headers;
    std::string body;

    [[nodiscard]] std::string header(std::string_view name) const
    {
        return std::string{ headers.get(name).value_or("<none>") };
    }
};

// Object-form pair body; doubled braces are fmt escapes for literal ones, so pair_body("t",
// "Pixel") gives {"v":1,"token":"t","device_name":"Pixel"}. Tests pass version 2 to reach the
// unsupported-version answer.
std::string pair_body(std::string_view token, std::string_view device_name, int version = 1)
{
    return fmt::format(R"({{"v":{},"token":"{}","device_name":"{}"}})", version, token, device_name);
}

// Index entry whose stored path is a placeholder, with no capture time or album; the manifest
// checks below read only its name, size and hash.
IndexEntry entry(std::string name, std::uint64_t size, std::string hash)
{
    return IndexEntry{ .name = std::move(name),
                       .size = size,
                       .hash = std::move(hash),
                       .stored_path = "/nowhere",
                       .capture_time = std::nullopt,
                       .album = std::nullopt };
}

class RoutesQueryTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The target folder lies two levels below folders that do not exist yet; the /info test
        // notes that the start's write probe creates it.
        auto state = new_server_state(dir_ / "data", Config{ .target_dir = dir_ / "target" / "not" / "yet",
                                                             .server_name = "Büro-PC",
                                                             .folder_layout = FolderLayout::Month });
        ASSERT_TRUE(state) << server_start_error_text(state.error());
        state_ = *state;
        // The router shares state_ with the tests, so they can change free space or record files
        // between calls; blocking work runs on the one-thread pool.
        router_ = build_router(HandlerContext{ .state = state_, .blocking = pool_.get_executor(), .before_chunk_write = {} });
    }

    std::filesystem::path data_dir() const
    {
        return dir_ / "data";
    }

    // On failure the expectation is recorded and an empty token comes back, so the test goes on
    // and its later pair calls fail visibly.
    std::string new_token()
    {
        auto const payload = start_pairing(*state_, 8737);
        EXPECT_TRUE(payload);
        return payload ? payload->token : std::string{};
    }

    // The router's answer, a streamed body pulled to its end.
    Answer call(std::string_view method, std::string_view path, std::optional<std::string> fingerprint,
                std::string body = {})
    {
        auto request = Request{};
        request.method_name = std::string{ method };
        request.method = parse_method(method);
        request.path = std::string{ path };
        request.target = request.path;
        // Without a fingerprint the request carries no client identity at all, which differs from
        // carrying an unknown one.
        if (fingerprint)
        {
            request.fingerprint = ClientFingerprint{ *fingerprint };
        }
        // The body lives on this frame and the request only points at it; that holds because
        // io.run() below finishes the coroutine before call() returns.
        auto stream = StringBody{ std::move(body) };
        request.body = &stream;

        auto io = net::io_context{};
        // A fresh io_context per call keeps calls independent; use_future lets future.get() hand
        // back the Answer or rethrow what the coroutine threw.
        auto future = net::co_spawn(
            io,
            [&]() -> net::awaitable<Answer>
            {
                auto response = co_await router_->handle(request);
                auto answer = Answer{ .status = response.status, .headers = response.headers, .body = response.body };
                // An answer without a producer keeps only its fixed body; with one, pieces are
                // pulled until the producer yields an empty optional.
                while (response.producer)
                {
                    auto piece = co_await response.producer();
                    if (!piece)
                    {
                        break;
                    }
                    answer.body += *piece;
                }
                co_return answer;
            },
            net::use_future);
        io.run();
        return future.get();
    }

    Answer pair(std::string_view fingerprint, std::string body)
    {
        return call("POST", "/pair", std::string{ fingerprint }, std::move(body));
    }

    // Members are destroyed in reverse order, so router_ and state_ go before the pool whose
    // executor the router holds.
    net::thread_pool pool_{ 1 };
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<Router const> router_;
};

TEST_F(RoutesQueryTest, PairingOpensInfoAndManifest)
{
    // A fixed free-space source makes the /info body exact.
    state_->free_space_of = testing::fixed_free_space(123456789);
    auto const capture = log::Capture{};
    // Subscribed before pairing, so the DevicePaired event is already queued when try_recv checks
    // below without waiting.
    auto events = state_->status.subscribe_events();

    // Before pairing, both routes refuse the known fingerprint with 403 and the not-paired body.
    for (auto const* path : { "/info", "/manifest" })
    {
        SCOPED_TRACE(path);
        auto const refused = call("GET", path, PHONE);
        EXPECT_EQ(403, refused.status);
        EXPECT_EQ(NOT_PAIRED, refused.body);
    }

    auto const token = new_token();
    // The device name's surrounding spaces are trimmed in the answer, the log field and the event
    // alike.
    auto const paired = pair(PHONE, pair_body(token, "  Pixel 7 "));
    EXPECT_EQ(200, paired.status);
    EXPECT_EQ("application/json", paired.header("content-type"));
    EXPECT_EQ(R"({"device_name":"Pixel 7","server_name":"Büro-PC"})", paired.body);

    auto const logged = capture.with_message("device paired");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("tessaron_core::server::handlers", logged[0].target);
    EXPECT_EQ(PHONE, log::field_value(logged[0], "fingerprint").value_or(""));
    EXPECT_EQ("Pixel 7", log::field_value(logged[0], "device").value_or(""));

    auto const event = events.try_recv();
    ASSERT_EQ(RecvStatus::Value, event.status);
    EXPECT_EQ((ServerEvent{ ServerEvent::DevicePaired{
                  .fingerprint = PHONE, .display_name = "Pixel 7", .folder_name = "Pixel 7" } }),
              *event.value);
    // Pairing also writes the device list to paired_devices.json in the data folder.
    auto const saved = load_paired_devices(data_dir() / "paired_devices.json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(1u, saved->devices.size());
    EXPECT_EQ(PHONE, saved->devices[0].fingerprint);

    auto const info = call("GET", "/info", PHONE);
    EXPECT_EQ(200, info.status);
    EXPECT_EQ("application/json", info.header("content-type"));
    EXPECT_EQ(R"({"v":1,"server_name":"Büro-PC","free_space_bytes":123456789})", info.body);

    auto const manifest = call("GET", "/manifest", PHONE);
    EXPECT_EQ(200, manifest.status);
    EXPECT_EQ("application/x-ndjson; charset=utf-8", manifest.header("content-type"));
    // With an empty index the count header reads "0" and the body is empty.
    EXPECT_EQ("0", manifest.header("x-manifest-count"));
    EXPECT_EQ("", manifest.body);

    // The code was used up: another phone cannot pair with it.
    auto const second = pair(OTHER, pair_body(token, "Tablet"));
    EXPECT_EQ(403, second.status);
    EXPECT_EQ(BAD_TOKEN, second.body);
    // A reused code is logged at Info level together with the refused phone's fingerprint.
    auto const rejected = capture.with_message("pairing rejected: bad token");
    ASSERT_EQ(1u, rejected.size());
    EXPECT_EQ(log::Level::Info, rejected[0].level);
    EXPECT_EQ(OTHER, log::field_value(rejected[0], "fingerprint").value_or(""));
    EXPECT_EQ(403, call("GET", "/info", OTHER).status);
}

// The cases run in order on one state with one code, so order matters: "right code" comes after
// every refusal to show none of them used the code up, and the last case comes after the code is
// spent.
TEST_F(RoutesQueryTest, PairingAnswersInTheRouteOrder)
{
    auto const token = new_token();
    struct Case
    {
        char const* name;
        char const* fingerprint;
        std::string body;
        std::uint16_t status;
        std::string answer;
    };
    auto const cases = std::vector<Case>{
        { "body without token", PHONE, R"({"v":1,"device_name":"Pixel"})", 400,
          R"({"error":"bad_request","message":"Ungültiges JSON: missing field `token` at line 1 column 29"})" },
        { "no JSON", PHONE, "v=1", 400, "" },
        { "version 2 before the code", PHONE, pair_body(token, "Pixel", 2), 400,
          R"({"error":"unsupported_version","message":"Protokollversion 2 wird nicht unterstützt."})" },
        { "largest version", PHONE, R"({"v":4294967295,"token":"x","device_name":"Pixel"})", 400,
          R"({"error":"unsupported_version","message":"Protokollversion 4294967295 wird nicht unterstützt."})" },
        { "wrong code", PHONE, pair_body("not-the-code", "Pixel"), 403, BAD_TOKEN },
        // None of the refusals above used up the code.
        { "right code", PHONE, pair_body(token, "Pixel"), 200, R"({"device_name":"Pixel","server_name":"Büro-PC"})" },
        { "paired phone with a wrong code", PHONE, pair_body("wrong", "Other name"), 200,
          R"({"device_name":"Pixel","server_name":"Büro-PC"})" },
        { "paired phone with version 2", PHONE, pair_body("wrong", "Pixel", 2), 400,
          R"({"error":"unsupported_version","message":"Protokollversion 2 wird nicht unterstützt."})" },
        { "array form, code used up", OTHER, fmt::format(R"([1,"{}","Tablet"])", token), 403, BAD_TOKEN },
    };
    // A case with an empty expected answer, the non-JSON body, only checks that the invalid-JSON
    // message prefix appears.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const answer = pair(c.fingerprint, c.body);
        EXPECT_EQ(c.status, answer.status);
        if (!c.answer.empty())
        {
            EXPECT_EQ(c.answer, answer.body);
        }
        else
        {
            EXPECT_NE(std::string::npos, answer.body.find("Ungültiges JSON: ")) << answer.body;
        }
    }
    // Of all nine requests only one paired a device: an already paired phone keeps its first name
    // and folder even when it sends another name.
    EXPECT_EQ(1u, paired_devices(*state_).size());
}

TEST_F(RoutesQueryTest, PairingAnswersTheFolderName)
{
    auto const first = pair(PHONE, pair_body(new_token(), "Pixel"));
    EXPECT_EQ(R"({"device_name":"Pixel","server_name":"Büro-PC"})", first.body);
    // Folder names clash regardless of case: "pixel" after "Pixel" gets the "-2" suffix.
    auto const clash = pair(OTHER, pair_body(new_token(), "pixel"));
    EXPECT_EQ(R"({"device_name":"pixel-2","server_name":"Büro-PC"})", clash.body);
    // A name with path and reserved characters is paired, but the answer names a folder that
    // differs from it, while the display name keeps the raw text.
    auto const odd = pair("third", pair_body(new_token(), R"(a/b:c?)"));
    EXPECT_EQ(200, odd.status);
    EXPECT_EQ(std::string::npos, odd.body.find("a/b:c?")) << odd.body;
    auto const devices = paired_devices(*state_);
    ASSERT_EQ(3u, devices.size());
    EXPECT_EQ(R"({"device_name":")" + devices.at(2).folder_name + R"(","server_name":"Büro-PC"})", odd.body);
    EXPECT_EQ("a/b:c?", devices.at(2).display_name);
}

// The temporary folder's name is never a device folder, in any case; nor is a name that the
// file system resolves to that folder.
TEST_F(RoutesQueryTest, PairingNeverGivesTheTemporaryFolderAsTheDeviceFolder)
{
    auto const target = state_->storage_root.target_dir;
    fs::create_directories(target / ".tessaron-tmp");
    // A symlink to the temporary folder, to show that a name resolving to it on disk is refused
    // too.
    fs::create_directory_symlink(target / ".tessaron-tmp", target / "Linked");
    struct Case
    {
        char const* name;
        char const* device;
        char const* folder;
    };
    // Suffixes count on across cases: ".TESSARON-TMP" gets "-3" because "-2" is already taken by
    // the first case when case is ignored, and the spaces around "  .Tessaron-Tmp " are trimmed
    // first.
    auto const cases = std::vector<Case>{
        { "the name itself", ".tessaron-tmp", ".tessaron-tmp-2" },
        { "in capitals", ".TESSARON-TMP", ".TESSARON-TMP-3" }, // -2 is the first device's, ignoring case
        { "mixed case with white space", "  .Tessaron-Tmp ", ".Tessaron-Tmp-4" },
        { "a name the file system resolves to it", "Linked", "Linked-2" },
    };
    auto number = 0;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Right-aligns the counter in 43 characters padded with 'A', for example 1 becomes 42 'A's
        // then "1", so each case pairs a new phone.
        auto const fingerprint = fmt::format("{:A>43}", ++number);
        auto const answer = pair(fingerprint, pair_body(new_token(), c.device));
        EXPECT_EQ(200, answer.status) << answer.body;
        EXPECT_EQ(std::string{ R"({"device_name":")" } + c.folder + R"(","server_name":"Büro-PC"})", answer.body);
    }
}

TEST_F(RoutesQueryTest, PairingWhoseListCannotBeSavedStillPairsInMemory)
{
    // A folder with content where the list's file belongs: the atomic write cannot replace it.
    fs::create_directories(data_dir() / "paired_devices.json" / "blocker");
    auto const token = new_token();
    auto const failed = pair(PHONE, pair_body(token, "Pixel"));
    // The failed save answers 500 with the internal error and the save error's text.
    EXPECT_EQ(500, failed.status);
    EXPECT_NE(std::string::npos, failed.body.find(R"({"error":"internal","message":"Geräteliste nicht speicherbar: )"))
        << failed.body;

    // The phone is paired in memory anyway: a paired phone is answered 200 even with a bad code,
    // and /manifest opens for it.
    EXPECT_EQ(200, pair(PHONE, pair_body("no code", "Pixel")).status);
    EXPECT_EQ(200, call("GET", "/manifest", PHONE).status);
    // The code counts as used even though saving the list failed.
    EXPECT_EQ(403, pair(OTHER, pair_body(token, "Tablet")).status);
}

TEST_F(RoutesQueryTest, ManifestListsOnlyTheAskingPhonesEntries)
{
    ASSERT_EQ(200, pair(PHONE, pair_body(new_token(), "Pixel")).status);
    ASSERT_EQ(200, pair(OTHER, pair_body(new_token(), "Tablet")).status);
    ASSERT_TRUE(record_stored_file(*state_, PHONE, entry("IMG_1.jpg", 10, "hash-one")));
    // Quotes in the name come out escaped in the JSON line, and the non-ASCII letter is kept as it
    // is.
    ASSERT_TRUE(record_stored_file(*state_, PHONE, entry("Ä \"2\".png", 0, "hash-two")));
    // The largest 64-bit size is written out in full in the manifest line.
    ASSERT_TRUE(record_stored_file(*state_, PHONE, entry("c.mov", 18446744073709551615u, "hash-3")));
    ASSERT_TRUE(record_stored_file(*state_, OTHER, entry("tablet.jpg", 7, "hash-t")));
    auto const mine = call("GET", "/manifest", PHONE);
    EXPECT_EQ(200, mine.status);
    EXPECT_EQ("3", mine.header("x-manifest-count"));
    EXPECT_EQ("{\"name\":\"IMG_1.jpg\",\"size\":10,\"hash\":\"hash-one\"}\n"
              "{\"name\":\"Ä \\\"2\\\".png\",\"size\":0,\"hash\":\"hash-two\"}\n"
              "{\"name\":\"c.mov\",\"size\":18446744073709551615,\"hash\":\"hash-3\"}\n",
              mine.body);
    auto const theirs = call("GET", "/manifest", OTHER);
    EXPECT_EQ("1", theirs.header("x-manifest-count"));
    EXPECT_EQ("{\"name\":\"tablet.jpg\",\"size\":7,\"hash\":\"hash-t\"}\n", theirs.body);
}

// The answer is made a window of entries at a time, each when the transport asks for it; it lists
// the entries there were when the request came, also when more are recorded while it is sent.
TEST_F(RoutesQueryTest, ManifestIsWrittenFromTheIndexAWindowAtATime)
{
    ASSERT_EQ(200, pair(PHONE, pair_body(new_token(), "Pixel")).status);
    // Two and a half windows of entries, so the streamed answer needs exactly three pieces.
    auto const listed = MANIFEST_WINDOW * 2 + MANIFEST_WINDOW / 2;
    auto text = std::string{ R"({"entries":[)" };
    for (std::size_t i = 0; i < listed; ++i)
    {
        text += fmt::format(R"({}{{"name":"IMG_{:04}.jpg","size":{},"hash":"h{}","stored_path":"/nowhere"}})",
                            i == 0 ? "" : ",", i, i, i);
    }
    // The index is written straight to data/index/<fingerprint>.json as an object holding an
    // entries array.
    auto const file = data_dir() / "index" / (std::string{ PHONE } + ".json");
    fs::create_directories(file.parent_path());
    std::ofstream{ file, std::ios::binary } << text << "]}";
    // The whole body made at once from the same entries is what the streamed pieces must add up
    // to.
    auto const expected = manifest_body(*device_entries(*state_, PHONE));
    ASSERT_TRUE(expected);

    auto answer = manifest_answer(state_, PHONE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::to_string(listed), answer->headers.get("x-manifest-count").value_or(""));
    // The answer starts with an empty fixed body; all lines come from the producer.
    EXPECT_EQ("", answer->body);
    ASSERT_TRUE(answer->producer);
    auto pieces = std::vector<std::string>{};
    auto io = net::io_context{};
    for (;;)
    {
        auto next = net::co_spawn(io, answer->producer(), net::use_future);
        // run() leaves the context stopped once it runs out of work, so it is restarted before it
        // drives each next producer call.
        io.restart();
        io.run();
        auto piece = next.get();
        if (!piece)
        {
            break;
        }
        pieces.push_back(std::move(*piece));
        // Recorded while the answer is on its way: not in it, and no line of it is lost.
        ASSERT_TRUE(record_stored_file(*state_, PHONE, entry(fmt::format("NEW_{}.jpg", pieces.size()), 1, "hn")));
    }
    ASSERT_EQ(3u, pieces.size());
    auto body = std::string{};
    for (auto const& piece : pieces)
    {
        // Each piece holds at most one window of lines and ends on a newline, so no line is split
        // across pieces.
        EXPECT_LE(static_cast<std::size_t>(std::ranges::count(piece, '\n')), MANIFEST_WINDOW);
        EXPECT_TRUE(piece.ends_with('\n'));
        body += piece;
    }
    EXPECT_EQ(*expected, body);
}

TEST_F(RoutesQueryTest, ManifestOfAnUnreadableIndexIsInternalAndReadAgainLater)
{
    ASSERT_EQ(200, pair(PHONE, pair_body(new_token(), "Pixel")).status);
    auto const file = data_dir() / "index" / (std::string{ PHONE } + ".json");
    fs::create_directories(file.parent_path());
    // A cut-off index makes the manifest answer 500 with the parser's position in the message.
    std::ofstream{ file, std::ios::binary } << R"({"entries":[)";
    auto const broken = call("GET", "/manifest", PHONE);
    EXPECT_EQ(500, broken.status);
    EXPECT_NE(std::string::npos, broken.body.find(R"({"error":"internal","message":")")) << broken.body;
    EXPECT_NE(std::string::npos, broken.body.find("at line 1 column")) << broken.body;

    // After the file is rewritten the next request reads it again, so the earlier failure is not
    // kept.
    std::ofstream{ file, std::ios::binary | std::ios::trunc }
        << R"({"entries":[{"name":"a.jpg","size":1,"hash":"h","stored_path":"/x/a.jpg"}]})";
    auto const repaired = call("GET", "/manifest", PHONE);
    EXPECT_EQ(200, repaired.status) << repaired.body;
    EXPECT_EQ("1", repaired.header("x-manifest-count"));
    EXPECT_EQ("{\"name\":\"a.jpg\",\"size\":1,\"hash\":\"h\"}\n", repaired.body);
}

TEST_F(RoutesQueryTest, InfoReportsTheFullFreeSpaceOfTheNearestFolder)
{
    ASSERT_EQ(200, pair(PHONE, pair_body(new_token(), "Pixel")).status);
    // The start's write probe made the target folder; without it the nearest ancestor answers.
    fs::remove_all(dir_ / "target");
    // No upload reserve is taken off, even when the space is below it.
    state_->free_space_of = testing::fixed_free_space(1000);
    EXPECT_EQ(R"({"v":1,"server_name":"Büro-PC","free_space_bytes":1000})", call("GET", "/info", PHONE).body);
    // Back to the real free-space source: only a positive value can be expected from a real disk.
    state_->free_space_of = free_space;
    auto const info = call("GET", "/info", PHONE);
    EXPECT_EQ(200, info.status);
    auto const value = json::parse(info.body);
    ASSERT_TRUE(value) << info.body;
    EXPECT_GT((*value)["free_space_bytes"].get<std::uint64_t>(), 0u);
}

// The same routes served over TLS to curl with a client certificate made by openssl.
class RoutesQueryNetworkTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Both programs are run as shell commands, so the test is skipped on machines without
        // them.
        if (!testing::have_program("curl") || !testing::have_program("openssl"))
        {
            GTEST_SKIP() << "curl and openssl are needed";
        }
        certs_ = &TestCertificates::get();
    }

    CommandOutput curl(std::string const& args) const
    {
        // -k accepts the server's certificate without verifying it; the client certificate and key
        // come from the shared EC test pair, whose fingerprint the server sees.
        return run_capture("curl -sS -k --max-time 30 --cert " + certs_->ec.cert + " --key " + certs_->ec.key + " " +
                           args);
    }

    TestCertificates const* certs_ = nullptr;
};

TEST_F(RoutesQueryNetworkTest, PhonePairsAndQueriesOverBothProtocols)
{
    for (std::string const protocol : { "--http1.1", "--http2" })
    {
        SCOPED_TRACE(protocol);
        // Each protocol gets its own data and target folders, named from the flag without its
        // dashes, for example "http1.1".
        auto const data = dir_ / protocol.substr(2);
        auto state = new_server_state(
            data / "data",
            Config{ .target_dir = data / "target", .server_name = "Wohnzimmer", .folder_layout = FolderLayout::Month });
        ASSERT_TRUE(state) << server_start_error_text(state.error());
        (*state)->free_space_of = testing::fixed_free_space(5368709120);
        auto pool = net::thread_pool{ 1 };
        auto harness =
            testing::ServerHarness{ build_router(HandlerContext{ .state = *state, .blocking = pool.get_executor(), .before_chunk_write = {} }) };
        auto const fingerprint = certs_->ec.fingerprint;

        // -w appends a newline, the status and the HTTP version, so one comparison checks the
        // body, the 403 and which protocol was used.
        auto const refused = curl(protocol + " -w '\\n%{http_code} %{http_version}' " + harness.url("/info"));
        EXPECT_EQ(std::string{ NOT_PAIRED } + "\n403 " + (protocol == "--http2" ? "2" : "1.1"), refused.output);
        EXPECT_EQ(std::string{ NOT_PAIRED } + "\n403",
                  curl(protocol + " -w '\\n%{http_code}' " + harness.url("/manifest")).output);

        // The pairing payload is started with the harness's real port.
        auto const token = start_pairing(**state, harness.port());
        ASSERT_TRUE(token);
        auto const body = data / "pair.json";
        std::ofstream{ body, std::ios::binary } << pair_body(token->token, "Pixel 8");
        auto const paired =
            curl(protocol + " -w '\\n%{http_code}' -H 'content-type: application/json' --data-binary @" +
                 body.string() + " " + harness.url("/pair"));
        EXPECT_EQ(R"({"device_name":"Pixel 8","server_name":"Wohnzimmer"})"
                  "\n200",
                  paired.output);
        ASSERT_TRUE(find_device(**state, fingerprint));
        // Sent again without a content-type header, the already paired phone is still answered 200
        // with the same names.
        auto const again =
            curl(protocol + " -w '\\n%{http_code}' --data-binary @" + body.string() + " " + harness.url("/pair"));
        EXPECT_EQ(R"({"device_name":"Pixel 8","server_name":"Wohnzimmer"})"
                  "\n200",
                  again.output);

        EXPECT_EQ(R"({"v":1,"server_name":"Wohnzimmer","free_space_bytes":5368709120})",
                  curl(protocol + " " + harness.url("/info")).output);

        // An empty manifest writes no body, so only the appended "\n200" is printed.
        EXPECT_EQ("\n200", curl(protocol + " -w '\\n%{http_code}' " + harness.url("/manifest")).output);

        ASSERT_TRUE(record_stored_file(**state, fingerprint, entry("a.jpg", 3, "h1")));
        ASSERT_TRUE(record_stored_file(**state, fingerprint, entry("b.jpg", 4, "h2")));
        auto const headers = data / "headers.txt";
        // -D saves the response headers to a file; they are checked as lower-case names on
        // CRLF-ended lines.
        auto const manifest = curl(protocol + " -D " + headers.string() + " " + harness.url("/manifest"));
        EXPECT_EQ("{\"name\":\"a.jpg\",\"size\":3,\"hash\":\"h1\"}\n{\"name\":\"b.jpg\",\"size\":4,\"hash\":\"h2\"}\n",
                  manifest.output);
        auto in = std::ifstream{ headers };
        auto const head = std::string{ std::istreambuf_iterator<char>{ in }, {} };
        EXPECT_NE(std::string::npos, head.find("x-manifest-count: 2\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find("content-type: application/x-ndjson; charset=utf-8\r\n")) << head;

        // Many windows' worth, streamed: the same bytes as the whole body would be.
        for (auto i = 0; i < 140; ++i)
        {
            // The hash pads the counter with zeros to 43 characters, so every entry is distinct
            // and many windows' worth are recorded.
            ASSERT_TRUE(record_stored_file(**state, fingerprint,
                                           entry(fmt::format("VID_{:05}.mp4", i), 1000u + static_cast<unsigned>(i),
                                                 fmt::format("{:0>43}", i))));
        }
        auto const whole = manifest_body(*device_entries(**state, fingerprint));
        ASSERT_TRUE(whole);
        auto const listing = dir_ / "manifest.ndjson";
        // -o writes the body to a file, so the output carries only the status code.
        auto const fetched = curl(protocol + " -o " + listing.string() + " -w '%{http_code}' " + harness.url("/manifest"));
        EXPECT_EQ("200", fetched.output);
        auto listing_in = std::ifstream{ listing, std::ios::binary };
        EXPECT_EQ(*whole, std::string(std::istreambuf_iterator<char>{ listing_in }, {}));
    }
}

} // namespace
} // namespace tessaron::server
