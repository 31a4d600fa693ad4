/*
 * Checks the upload routes end to end: a device announces a file with POST /uploads and gets a
 * session id and offset, sends bytes with PATCH /uploads/<id> and an Upload-Offset header, and the
 * request that completes the size checks the hash and files the file under its device name, year
 * and month. The fixture makes a server state with two paired devices, builds a router and sends
 * each request through `call`, which runs the router's handler on the runtime and blocks until it
 * answers. Hand-made body classes play broken, stalled, paused and fast streams. A second fixture
 * serves the same router over TLS to curl.
 */
#include "files.h"
#include "index.h"
#include "json.h"
#include "logging.h"
#include "server/handlers/upload_routes.h"
#include "server/routes.h"
#include "server/runtime.h"
#include "server_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <atomic>
#include <random>
#include <thread>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::announcement;
using testing::b3sum_base64url;
using testing::capture_fixture;
using testing::parse_json;
using testing::read_text;
using testing::run_capture;
using testing::TestCertificates;
using testing::write_text;

// Fingerprints of the two devices that make_state pairs as "Pixel 8" and "Other Phone". Stored
// files land under the device name, while the index file in the data folder is named after the
// fingerprint.
constexpr std::string_view PHONE = "PHONEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view OTHER_PHONE = "PHONEBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// A JPEG whose EXIF date is 2023-05-12, made larger with bytes after its end.
std::string big_jpeg(std::size_t extra)
{
    // The fixture bytes come first, so the EXIF date is still read from them. With 300'000 extra
    // bytes the result is 300501 bytes long, which the first test's status body shows, so the
    // fixture itself holds 501 bytes.
    auto bytes = read_text(capture_fixture("original.jpg"));
    // A fixed seed gives the same tail on every call, so equal `extra` values give equal content
    // and equal hashes.
    auto random = std::mt19937{ 7 };
    for (std::size_t i = 0; i < extra; ++i)
    {
        // Keeps only the low byte of each 32-bit draw.
        bytes.push_back(static_cast<char>(random() & 0xFF));
    }
    return bytes;
}

// A body that hands out its pieces, then ends the way it was told.
class ScriptedBody final : public RequestBody
{
public:
    // Says how the stream ends once the pieces run out. Finish returns an empty optional, the
    // normal end of a body. Break returns a Broken error, as a reset connection does. Stall
    // returns a TimedOut error, as the transport reports when the idle wait runs out.
    enum class End
    {
        Finish,
        Break,
        Stall,
    };

    // `pause` is waited before every call, the one that ends the body included. A body of two
    // pieces therefore waits three times.
    ScriptedBody(std::vector<std::string> pieces, End end, std::chrono::milliseconds pause = 0ms)
        : pieces_{ std::move(pieces) }, end_{ end }, pause_{ pause }
    {
    }

    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds> idle_timeout) override
    {
        // Every call is recorded, the one that reports the end or error too. This lets the stall
        // test see two waits for one piece: the piece and the stall.
        waits.push_back(idle_timeout);
        if (pause_ > 0ms)
        {
            // The timer waits on the coroutine's executor instead of sleeping, so the runtime's
            // threads stay free to serve another request meanwhile, such as the second PATCH in
            // the busy test.
            auto timer = net::steady_timer{ co_await net::this_coro::executor, pause_ };
            co_await timer.async_wait(net::use_awaitable);
        }
        // Pieces are handed out in order, and `next_` moves only here.
        if (next_ < pieces_.size())
        {
            co_return std::optional<std::string>{ pieces_[next_++] };
        }
        switch (end_)
        {
        case End::Break:
            co_return Unexpected{ BodyError{ BodyErrorKind::Broken, "connection reset by peer" } };
        case End::Stall:
            co_return Unexpected{ BodyError{ BodyErrorKind::TimedOut, "timed out" } };
        case End::Finish:
            break;
        }
        // An empty optional is the clean end of the body.
        co_return std::optional<std::string>{};
    }
    std::optional<std::uint64_t> declared_length() const override
    {
        // With no declared length the handler cannot tell the total in advance. FastBody and
        // WatchedStallBody declare one.
        return std::nullopt;
    }
    bool finished() const override
    {
        // Only a Finish body whose pieces are all handed out counts as finished. Break and Stall
        // bodies never do.
        return next_ >= pieces_.size() && end_ == End::Finish;
    }

    // Public, so a test can read it after the request has been answered.
    std::vector<std::optional<std::chrono::milliseconds>> waits;

private:
    std::vector<std::string> pieces_;
    End end_;
    std::chrono::milliseconds pause_;
    std::size_t next_ = 0;
};

class RoutesUploadsTest : public testing::TempDirTest
{
protected:
    // GTEST_SKIP returns from SetUp, so without either program no server state or router is made
    // and the test body is not run.
    void SetUp() override
    {
        TempDirTest::SetUp();
        if (!testing::have_program("b3sum") || !testing::have_program("basenc"))
        {
            GTEST_SKIP() << "b3sum and basenc are needed";
        }
        make_state(PHONE, OTHER_PHONE);
    }

    // Makes a fresh server state over dir_/data and the target folder and pairs both fingerprints.
    // The restart test calls it again to get a state that knows only what was saved in the data
    // folder. The ASSERTs return only from this function.
    void make_state(std::string_view phone, std::string_view other_phone)
    {
        auto state = new_server_state(dir_ / "data", Config{ .target_dir = target(), .server_name = "Büro-PC" });
        ASSERT_TRUE(state) << server_start_error_text(state.error());
        state_ = *state;
        ASSERT_TRUE(add_paired_device(*state_, phone, "Pixel 8"));
        ASSERT_TRUE(add_paired_device(*state_, other_phone, "Other Phone"));
        // The empty callable is the slot that hold_first_write fills with a hook on the writes of
        // chunk data. Left empty, writes are not held.
        router_ = build_router(HandlerContext{ state_, runtime_.blocking_executor(), {} });
    }

    fs::path target() const
    {
        return dir_ / "target";
    }
    // A session's bytes collect in the temporary folder inside the target, under the session id,
    // until the file is filed.
    fs::path temp_file(std::string_view id) const
    {
        return target() / ".tessaron-tmp" / id;
    }

    // `body` must outlive the call. The coroutine captures by reference, which works because get()
    // does not return before the handler's answer is ready. A non-empty `buffered` fills the
    // request's buffered body, which is otherwise left empty.
    Response call(Method method, std::string path, RequestBody& body, std::vector<Header> headers = {},
                  std::string_view fingerprint = PHONE, std::optional<std::string> buffered = std::nullopt)
    {
        auto request = Request{};
        request.method = method;
        request.method_name = std::string{ method_name(method) };
        request.target = path;
        request.path = path;
        for (auto& h : headers)
        {
            request.headers.add(h.name, h.value);
        }
        request.fingerprint = ClientFingerprint{ std::string{ fingerprint } };
        request.buffered_body = std::move(buffered);
        request.body = &body;
        // The local copy keeps the Router alive for the whole coroutine, even if a test swaps
        // router_ meanwhile.
        auto router = router_;
        auto answer = net::co_spawn(
            runtime_.executor(), [&]() -> net::awaitable<Response> { co_return co_await router->handle(request); },
            net::use_future);
        // Blocks the calling thread. In the busy test this runs on a std::async thread while the
        // main thread sends the second PATCH.
        return answer.get();
    }

    Response post(std::string const& body, std::string_view fingerprint = PHONE)
    {
        auto stream = StringBody{ body };
        return call(Method::Post, "/uploads", stream, {}, fingerprint);
    }
    Response status(std::string const& id, std::string_view fingerprint = PHONE)
    {
        auto stream = StringBody{ "" };
        return call(Method::Get, "/uploads/" + id, stream, {}, fingerprint);
    }
    Response patch(std::string const& id, std::uint64_t offset, RequestBody& body, std::string_view fingerprint = PHONE)
    {
        return call(Method::Patch, "/uploads/" + id, body, { Header{ "Upload-Offset", std::to_string(offset) } },
                    fingerprint);
    }
    // StringBody hands the bytes out `piece` bytes at a time. For example, 100 bytes with piece 10
    // arrive as ten pieces in one request.
    Response patch(std::string const& id, std::uint64_t offset, std::string bytes, std::size_t piece = 65536)
    {
        auto body = StringBody{ std::move(bytes), piece };
        return patch(id, offset, body);
    }

    // Announces a file and expects a new session; its id.
    std::string announce(std::string const& name, std::string const& content,
                         std::optional<std::string> album = std::nullopt,
                         std::optional<std::string> capture_time = std::nullopt)
    {
        // dir_/content always holds the most recently announced content. Several tests hash it
        // again later, so a following announce overwrites what they read.
        write_text(dir_ / "content", content);
        auto const answer =
            post(announcement(name, content.size(), b3sum_base64url(dir_ / "content"), album, capture_time));
        EXPECT_EQ(201, answer.status) << answer.body;
        auto const value = parse_json(answer.body);
        // A default of 99 makes a missing offset fail this check instead of passing as 0.
        EXPECT_EQ(0u, value.value("offset", std::uint64_t{ 99 }));
        return value.value("upload_id", std::string{});
    }

    bool busy(std::string const& id)
    {
        return is_upload_busy(*state_, id);
    }

    std::size_t session_count()
    {
        // Counts the sessions of all devices together.
        return upload_sessions(*state_).size();
    }

    // A slow disk: the router's first write of chunk data is held until `released` is ready.
    void hold_first_write(std::shared_future<void> released, BodyBudgets budgets = {})
    {
        // The flag is shared by every copy of the hook, and exchange lets exactly one call see
        // true. Only the first chunk write waits; later writes run at once.
        auto first = std::make_shared<std::atomic<bool>>(true);
        router_ = build_router(HandlerContext{ state_, runtime_.blocking_executor(),
                                               [first, released](std::string const&)
                                               {
                                                   if (first->exchange(false))
                                                   {
                                                       // Blocks whichever thread runs the hook until the
                                                       // test sets the promise.
                                                       released.wait();
                                                   }
                                               } },
                               budgets);
    }

    // Declared before state_ and router_, so it is destroyed after them.
    Runtime runtime_{ 2 };
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<Router const> router_;
};

TEST_F(RoutesUploadsTest, UploadInSeveralPiecesIsFiledByItsExifDate)
{
    auto const capture = log::Capture{};
    auto events = state_->status.subscribe_events();
    // 300'000 extra bytes plus the fixture's 501 make the 300501 seen in the status body.
    auto const content = big_jpeg(300'000);
    auto const id = announce("IMG_0001.jpg", content);
    // Session ids are 32 characters long. Other tests use this length to tell a session from a
    // duplicate answer.
    ASSERT_EQ(32u, id.size());
    EXPECT_EQ(R"({"offset":0,"size":300501})", status(id).body);

    // 300501 / 3 = 100167, which divides evenly. The requests start at 0, 100167 and 200334, and
    // each carries 100167 bytes.
    auto const third = content.size() / 3;
    // Pieces of 4096 bytes make one request arrive as many small chunks.
    auto const first = patch(id, 0, content.substr(0, third), 4096);
    EXPECT_EQ(204, first.status);
    // A request that leaves the upload open answers 204 and reports the new offset in
    // Upload-Offset.
    EXPECT_EQ(std::to_string(third), first.headers.get("upload-offset").value_or(""));
    EXPECT_EQ(fmt::format(R"({{"offset":{},"size":300501}})", third), status(id).body);

    EXPECT_EQ(204, patch(id, third, content.substr(third, third)).status);
    auto const last = patch(id, 2 * third, content.substr(2 * third));
    // The request that reaches the announced size answers 201 after the file is filed.
    ASSERT_EQ(201, last.status) << last.body;
    EXPECT_EQ(R"({"stored":true})", last.body);

    // The EXIF date 2023-05-12 gives 2023/2023-05 under the device name, not under the
    // fingerprint.
    auto const stored = target() / "Pixel 8" / "2023" / "2023-05" / "IMG_0001.jpg";
    ASSERT_TRUE(fs::is_regular_file(stored));
    EXPECT_EQ(b3sum_base64url(dir_ / "content"), b3sum_base64url(stored));
    // Filing removes both the temporary file and the session.
    EXPECT_FALSE(fs::exists(temp_file(id)));
    EXPECT_EQ(0u, session_count());

    auto const logged = capture.with_message("file stored");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("tessaron_core::server::handlers", logged[0].target);
    EXPECT_EQ("Exif", log::field_value(logged[0], "date_source").value_or(""));
    EXPECT_EQ("false", log::field_value(logged[0], "duplicate").value_or(""));
    EXPECT_EQ(1u, capture.with_message("upload session created").size());

    // try_recv does not wait, so the event was already queued when the answer came back.
    auto const event = events.try_recv();
    ASSERT_EQ(RecvStatus::Value, event.status);
    EXPECT_EQ((ServerEvent{ ServerEvent::FileStored{
                  .device = "Pixel 8", .name = "IMG_0001.jpg", .path = stored.string(), .duplicate = false } }),
              *event.value);

    // The index now holds it: the same announcement is a duplicate, also under a name that
    // sanitises to the same text.
    auto const again = post(announcement("IMG_0001.jpg", content.size(), b3sum_base64url(dir_ / "content")));
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(R"({"duplicate":true})", again.body);
    // A leading folder and a trailing blank are removed, and the rest matches the stored name, so
    // the index still finds the file.
    auto const other_path = post(announcement("DCIM/IMG_0001.jpg ", content.size(), b3sum_base64url(dir_ / "content")));
    EXPECT_EQ(R"({"duplicate":true})", other_path.body);
}

TEST_F(RoutesUploadsTest, InterruptedBodyKeepsItsBytesAndTheUploadResumes)
{
    auto const capture = log::Capture{};
    auto const content = big_jpeg(100'000);
    auto const id = announce("resume.jpg", content);
    // 100'501 / 2 = 50250. The broken body hands out 25125 and then 25125 bytes before the reset.
    auto const half = content.size() / 2;

    auto broken = ScriptedBody{ { content.substr(0, half / 2), content.substr(half / 2, half - half / 2) },
                                ScriptedBody::End::Break };
    // A reset connection is not an error for the client: the bytes that arrived are kept, and the
    // answer is 204 with offset 50250.
    auto const cut = patch(id, 0, broken);
    EXPECT_EQ(204, cut.status);
    EXPECT_EQ(std::to_string(half), cut.headers.get("upload-offset").value_or(""));
    EXPECT_EQ(half, fs::file_size(temp_file(id)));
    auto const interrupted = capture.with_message("chunk stream interrupted");
    ASSERT_EQ(1u, interrupted.size());
    // The interruption is logged at Debug level only.
    EXPECT_EQ(log::Level::Debug, interrupted[0].level);
    EXPECT_EQ("connection reset by peer", log::field_value(interrupted[0], "error").value_or(""));

    EXPECT_EQ(fmt::format(R"({{"offset":{},"size":{}}})", half, content.size()), status(id).body);
    // Announcing the file again finds the same session at the same offset.
    auto const again = post(announcement("resume.jpg", content.size(), b3sum_base64url(dir_ / "content")));
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(fmt::format(R"({{"upload_id":"{}","offset":{}}})", id, half), again.body);

    auto const rest = patch(id, half, content.substr(half));
    ASSERT_EQ(201, rest.status) << rest.body;
    EXPECT_EQ(b3sum_base64url(dir_ / "content"),
              b3sum_base64url(target() / "Pixel 8" / "2023" / "2023-05" / "resume.jpg"));
}

TEST_F(RoutesUploadsTest, StalledBodyEndsAfterTheIdleWaitWithTheBytesSoFar)
{
    auto const capture = log::Capture{};
    auto const content = std::string(1000, 'x');
    // All-'x' content has no EXIF date, so the capture time sets the folder: 2024-01-02 gives
    // 2024/2024-01.
    auto const id = announce("stall.bin", content, std::nullopt, "2024-01-02T03:04:05Z");

    auto stalled = ScriptedBody{ { content.substr(0, 300) }, ScriptedBody::End::Stall };
    auto const answer = patch(id, 0, stalled);
    EXPECT_EQ(204, answer.status);
    EXPECT_EQ("300", answer.headers.get("upload-offset").value_or(""));
    // Two calls: one for the 300-byte piece and one that reports the stall. Each asks for a 30 s
    // idle wait.
    ASSERT_EQ(2u, stalled.waits.size());
    for (auto const& wait : stalled.waits)
    {
        EXPECT_EQ(std::optional<std::chrono::milliseconds>{ 30s }, wait);
    }
    EXPECT_EQ(1u, capture.with_message("chunk stream stalled, releasing session").size());

    // The last byte arrived but the body never ended: the stall still leads on to the filing.
    auto tail = ScriptedBody{ { content.substr(300) }, ScriptedBody::End::Stall };
    // The 700 bytes at offset 300 reach the size of 1000. The stall that follows does not stop the
    // filing, and the answer is 201.
    auto const done = patch(id, 300, tail);
    EXPECT_EQ(201, done.status) << done.body;
    EXPECT_TRUE(fs::is_regular_file(target() / "Pixel 8" / "2024" / "2024-01" / "stall.bin"));
}

TEST_F(RoutesUploadsTest, WrongOffsetIsRefusedWithTheServersOffset)
{
    auto const content = std::string(100, 'a');
    auto const id = announce("a.bin", content);
    ASSERT_EQ(204, patch(id, 0, content.substr(0, 40)).status);

    // Bytes behind, bytes ahead and the size itself all differ from the server's 40. Each is
    // refused with 409 and the true offset, and nothing is written.
    for (auto const offset : { 0, 39, 41, 100 })
    {
        SCOPED_TRACE(offset);
        auto const answer = patch(id, static_cast<std::uint64_t>(offset), content.substr(40));
        EXPECT_EQ(409, answer.status);
        EXPECT_EQ(R"({"error":"offset_mismatch","message":"Server ist bei Offset 40.","offset":40})", answer.body);
        EXPECT_EQ(40u, fs::file_size(temp_file(id)));
    }
}

TEST_F(RoutesUploadsTest, ChunkPastTheSizeIsRefusedAndItsRequestLeavesNoBytes)
{
    auto const content = std::string(100, 'a');
    auto const id = announce("a.bin", content);
    ASSERT_EQ(204, patch(id, 0, content.substr(0, 30)).status);

    // 10-byte pieces: 70 of them fit, the 71st byte passes the size.
    auto const answer = patch(id, 30, std::string(71, 'a'), 10);
    EXPECT_EQ(400, answer.status);
    EXPECT_EQ(R"({"error":"bad_request","message":"Chunk überschreitet die angekündigte Größe von 100 Bytes"})",
              answer.body);
    EXPECT_EQ(30u, fs::file_size(temp_file(id)));
    // A refused chunk does not end the session, and the right bytes still complete it afterwards.
    EXPECT_EQ(1u, session_count());

    auto const rest = patch(id, 30, content.substr(30));
    EXPECT_EQ(201, rest.status) << rest.body;
}

TEST_F(RoutesUploadsTest, EmptyFileIsStoredFromAnEmptyBody)
{
    auto const id = announce("empty.txt", "", std::nullopt, "2020-06-07T08:00:00Z");
    // For a size of 0, an empty body at offset 0 already reaches the size, so it is filed at once.
    auto const stored = patch(id, 0, "");
    EXPECT_EQ(201, stored.status) << stored.body;
    EXPECT_EQ(0u, fs::file_size(target() / "Pixel 8" / "2020" / "2020-06" / "empty.txt"));

    auto const other = announce("empty2.txt", "");
    // One byte past a size of 0 is refused, and the temporary file stays empty.
    EXPECT_EQ(400, patch(other, 0, "x").status);
    EXPECT_EQ(0u, fs::file_size(temp_file(other)));
}

TEST_F(RoutesUploadsTest, SecondWriterOfOneUploadIsBusy)
{
    auto const content = std::string(200, 'b');
    auto const id = announce("busy.bin", content);

    // The first request holds the upload while its body trickles in.
    auto slow = ScriptedBody{ { content.substr(0, 50), content.substr(50, 50) }, ScriptedBody::End::Finish, 150ms };
    auto first = std::async(std::launch::async, [&] { return patch(id, 0, slow); });
    // After 100 ms the first piece has not arrived yet, so the server's offset is still 0. The
    // second request's offset 0 therefore matches, and its refusal can only come from the session
    // being busy.
    std::this_thread::sleep_for(100ms);
    auto const second = patch(id, 0, content);
    EXPECT_EQ(409, second.status);
    EXPECT_EQ("busy", parse_json(second.body).value("error", ""));
    // The first request ends at offset 100 of 200, so it answers 204 and not 201.
    EXPECT_EQ(204, first.get().status);

    // Once the first has ended, the next request is admitted.
    EXPECT_EQ(201, patch(id, 100, content.substr(100)).status);
}

TEST_F(RoutesUploadsTest, AnotherDevicesUploadIsUnknown)
{
    auto const id = announce("mine.bin", "12345");
    // A session belongs to the device that announced it. Another device gets 404, as if the
    // session did not exist, for both the status route and the chunk route.
    EXPECT_EQ(404, status(id, OTHER_PHONE).status);
    auto body = StringBody{ "12345" };
    auto const answer = patch(id, 0, body, OTHER_PHONE);
    EXPECT_EQ(404, answer.status);
    EXPECT_EQ(R"({"error":"unknown_upload","message":"Unbekannte Upload-Session."})", answer.body);
    // The refused PATCH wrote nothing into the owner's temporary file.
    EXPECT_EQ(0u, fs::file_size(temp_file(id)));
    EXPECT_EQ(404, status("00000000000000000000000000000000").status);
}

TEST_F(RoutesUploadsTest, HashMismatchDiscardsTheUpload)
{
    auto const capture = log::Capture{};
    auto events = state_->status.subscribe_events();
    write_text(dir_ / "announced", "the announced bytes");
    auto const hash = b3sum_base64url(dir_ / "announced");
    auto const created = post(announcement("photo.jpg", 19, hash));
    ASSERT_EQ(201, created.status);
    auto const id = parse_json(created.body).value("upload_id", std::string{});

    // "other bytes, same 19" is 20 bytes, one past the announced size of 19. It is refused with
    // 400 before any hash check, and the session stays.
    auto const answer = patch(id, 0, "other bytes, same 19");
    EXPECT_EQ(400, answer.status); // 20 bytes: one too many
    // These 19 bytes reach the size but hash differently. The answer is 422, and the temporary
    // file, the session and an UploadFailed event follow from it.
    auto const mismatch = patch(id, 0, "different bytes!!!!");
    EXPECT_EQ(422, mismatch.status);
    EXPECT_EQ("hash_mismatch", parse_json(mismatch.body).value("error", ""));
    EXPECT_FALSE(fs::exists(temp_file(id)));
    EXPECT_EQ(0u, session_count());
    EXPECT_EQ(1u, capture.with_message("hash mismatch, discarding upload").size());
    auto const event = events.try_recv();
    ASSERT_EQ(RecvStatus::Value, event.status);
    EXPECT_EQ((ServerEvent{
                  ServerEvent::UploadFailed{ .device = "Pixel 8", .name = "photo.jpg", .reason = "hash_mismatch" } }),
              *event.value);

    // After a mismatch the same announcement starts a new session with a new id.
    auto const fresh = post(announcement("photo.jpg", 19, hash));
    EXPECT_EQ(201, fresh.status);
    EXPECT_NE(id, parse_json(fresh.body).value("upload_id", std::string{}));
}

// The hash is checked over the whole file, also when its bytes came in two requests.
TEST_F(RoutesUploadsTest, HashMismatchAfterAResumedUploadDiscardsIt)
{
    auto const capture = log::Capture{};
    // 80'000 bytes, so half = 40000. The first half arrives through a broken body.
    auto const content = std::string(40'000, 'a') + std::string(40'000, 'b');
    auto const id = announce("resumed.bin", content, std::nullopt, "2024-01-02T03:04:05Z");
    auto const half = content.size() / 2;
    auto broken = ScriptedBody{ { content.substr(0, half) }, ScriptedBody::End::Break };
    ASSERT_EQ(204, patch(id, 0, broken).status);

    auto const again = post(announcement("resumed.bin", content.size(), b3sum_base64url(dir_ / "content"),
                                         std::nullopt, std::string{ "2024-01-02T03:04:05Z" }));
    ASSERT_EQ(200, again.status) << again.body;
    EXPECT_EQ(fmt::format(R"({{"upload_id":"{}","offset":{}}})", id, half), again.body);
    // The 40000 'c' bytes complete the size, but the hash covers the whole file, the first
    // request's bytes included, so it does not match.
    auto const mismatch = patch(id, half, std::string(content.size() - half, 'c'));
    EXPECT_EQ(422, mismatch.status) << mismatch.body;
    EXPECT_EQ("hash_mismatch", parse_json(mismatch.body).value("error", ""));
    EXPECT_FALSE(fs::exists(temp_file(id)));
    // A mismatch files nothing, so not even the device folder is created.
    EXPECT_FALSE(fs::exists(target() / "Pixel 8"));
    EXPECT_EQ(0u, session_count());
    EXPECT_EQ(1u, capture.with_message("hash mismatch, discarding upload").size());
    EXPECT_EQ(404, status(id).status);
}

// A file already stored under the name, with the same size but other bytes, is another file:
// the announcement gets a session, and the file is stored beside it under the next name.
TEST_F(RoutesUploadsTest, SameNameAndSizeWithOtherContentIsStoredNotADuplicate)
{
    auto const when = std::string{ "2024-01-02T03:04:05Z" };
    auto const first = std::string(5000, '1');
    // The first file with this name is stored in 2024/2024-01.
    ASSERT_EQ(201, patch(announce("IMG_0001.jpg", first, std::nullopt, when), 0, first).status);
    auto const first_hash = b3sum_base64url(dir_ / "content");

    auto const second = std::string(5000, '2');
    auto const id = announce("IMG_0001.jpg", second, std::nullopt, when);
    // Same name and size but a different hash: the index does not treat it as a duplicate, so a
    // session comes back.
    ASSERT_EQ(32u, id.size()) << "a session, not a duplicate";
    auto const second_hash = b3sum_base64url(dir_ / "content");
    auto const stored = patch(id, 0, second);
    ASSERT_EQ(201, stored.status) << stored.body;
    EXPECT_EQ(R"({"stored":true})", stored.body);
    auto const folder = target() / "Pixel 8" / "2024" / "2024-01";
    EXPECT_EQ(first_hash, b3sum_base64url(folder / "IMG_0001.jpg"));
    // The name is taken by the first file, so the second is stored as "IMG_0001 (2).jpg".
    EXPECT_EQ(second_hash, b3sum_base64url(folder / "IMG_0001 (2).jpg"));

    // Each is known now by its own hash.
    for (auto const& [content, hash] : { std::pair{ first, first_hash }, std::pair{ second, second_hash } })
    {
        auto const known = post(announcement("IMG_0001.jpg", content.size(), hash, std::nullopt, when));
        EXPECT_EQ(200, known.status);
        EXPECT_EQ(R"({"duplicate":true})", known.body);
    }
}

TEST_F(RoutesUploadsTest, UnpairedDeviceCannotAnnounce)
{
    auto const stranger = std::string(43, 'S');
    // An unpaired fingerprint is refused with 403 before any session or temporary file is made.
    auto const answer = post(announcement("x.jpg", 10, std::string(43, 'A')), stranger);
    EXPECT_EQ(403, answer.status);
    EXPECT_EQ(R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})", answer.body);
    EXPECT_EQ(0u, session_count());
    auto ec = std::error_code{};
    EXPECT_TRUE(fs::is_empty(target() / ".tessaron-tmp", ec)) << "no temporary file was made";
}

// The index and the sessions belong to one device: the same file from two phones is two uploads.
TEST_F(RoutesUploadsTest, TwoDevicesAnnouncingTheSameFileEachUploadTheirOwn)
{
    auto const when = std::string{ "2024-01-02T03:04:05Z" };
    auto const content = std::string(3000, 'z');
    auto const mine = announce("same.bin", content, std::nullopt, when);
    write_text(dir_ / "content", content);
    auto const hash = b3sum_base64url(dir_ / "content");
    // The other device's index does not hold the file and it has no session for it, so it gets a
    // new session with its own id.
    auto const theirs_answer = post(announcement("same.bin", content.size(), hash, std::nullopt, when), OTHER_PHONE);
    ASSERT_EQ(201, theirs_answer.status) << theirs_answer.body;
    auto const theirs = parse_json(theirs_answer.body).value("upload_id", std::string{});
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(2u, session_count());

    ASSERT_EQ(201, patch(mine, 0, content).status);
    // Stored for one phone, still new for the other.
    auto const again = post(announcement("same.bin", content.size(), hash, std::nullopt, when), OTHER_PHONE);
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(fmt::format(R"({{"upload_id":"{}","offset":0}})", theirs), again.body);
    auto body = StringBody{ content };
    ASSERT_EQ(201, patch(theirs, 0, body, OTHER_PHONE).status);
    EXPECT_EQ(hash, b3sum_base64url(target() / "Pixel 8" / "2024" / "2024-01" / "same.bin"));
    EXPECT_EQ(hash, b3sum_base64url(target() / "Other Phone" / "2024" / "2024-01" / "same.bin"));
    EXPECT_EQ(0u, session_count());
}

// A name that exists as a link that leads nowhere, or as a folder, is taken: the file goes under
// the next name at the first try.
TEST_F(RoutesUploadsTest, NameTakenByALinkOrAFolderGivesTheNextName)
{
    auto const when = std::string{ "2024-01-02T03:04:05Z" };
    auto const folder = target() / "Pixel 8" / "2024" / "2024-01";
    fs::create_directories(folder);
    // A dangling link, a folder and a link to an existing file each take a name in the month
    // folder.
    fs::create_symlink(dir_ / "gone", folder / "link.jpg");
    fs::create_directories(folder / "dir.jpg");
    std::ofstream{ dir_ / "elsewhere.jpg" } << std::string(100, 'e');
    fs::create_symlink(dir_ / "elsewhere.jpg", folder / "other.jpg");
    struct Case
    {
        char const* name;
        char const* stored;
    };
    // Each name is counted as taken whatever it is, and the upload goes to "<stem> (2)<ext>".
    for (auto const& c : { Case{ "link.jpg", "link (2).jpg" }, Case{ "dir.jpg", "dir (2).jpg" },
                           Case{ "other.jpg", "other (2).jpg" } })
    {
        SCOPED_TRACE(c.name);
        auto const content = std::string(100, 'e');
        auto const answer = patch(announce(c.name, content, std::nullopt, when), 0, content);
        EXPECT_EQ(201, answer.status) << answer.body;
        EXPECT_EQ(content, read_text(folder / c.stored));
    }
    EXPECT_TRUE(fs::is_symlink(folder / "link.jpg"));
    // Nothing was written through the dangling link: its target was never created.
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
    EXPECT_TRUE(fs::is_directory(folder / "dir.jpg"));
    // The linked file keeps its bytes, although the new upload has exactly the same content.
    EXPECT_EQ(std::string(100, 'e'), read_text(dir_ / "elsewhere.jpg"));
}

// A device folder that the file system resolves to the temporary folder is never filled; the
// upload keeps its bytes.
TEST_F(RoutesUploadsTest, DeviceFolderThatIsTheTemporaryFolderIsRefused)
{
    // The device folder is a link to the temporary folder, so filing would put the year folders
    // among the session files.
    fs::create_directory_symlink(target() / ".tessaron-tmp", target() / "Pixel 8");
    auto const content = std::string(100, 't');
    auto const id = announce("t.bin", content, std::nullopt, "2024-01-02T03:04:05Z");
    auto const answer = patch(id, 0, content);
    EXPECT_EQ(500, answer.status) << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find("temporary folder")) << answer.body;
    EXPECT_FALSE(fs::exists(target() / ".tessaron-tmp" / "2024"));
    // The failed filing leaves the temporary file whole, so the upload can still be filed later.
    EXPECT_EQ(content, read_text(temp_file(id)));
}

// The times "sessions.json" gets a new content (each save renames its new text onto it) while
// `act` runs.
template <typename Act>
int session_file_saves(fs::path const& data, Act&& act)
{
    // Non-blocking, so the read loop ends with a failed read once the queue is empty instead of
    // waiting.
    auto const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::inotify_add_watch(fd, data.c_str(), IN_MOVED_TO);
    // Events raised while `act` runs stay queued on the descriptor and are read afterwards.
    act();
    auto saves = 0;
    // The alignment lets the buffer be read as inotify_event records.
    alignas(inotify_event) char buffer[16384];
    for (;;)
    {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
        {
            break;
        }
        // Each record is a fixed header followed by `len` bytes of name, so `at` moves past both
        // to reach the next record.
        for (auto at = 0L; at < n;)
        {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
            // An event with len 0 has no name and is skipped. The string_view stops at the first
            // NUL of the padded name.
            saves += event->len > 0 && std::string_view{ event->name } == "sessions.json" ? 1 : 0;
            at += static_cast<long>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(fd);
    return saves;
}

// The request that completes an upload removes its session once the file is filed, so the
// progress time is not saved before: one save of the list, not two. On a way out that keeps the
// session (here the filing fails), the progress time is saved before the answer.
TEST_F(RoutesUploadsTest, CompletingRequestSavesTheSessionsOnceAndKeepsProgressOfWhatStays)
{
    auto const data = dir_ / "data";
    auto const content = std::string(5000, 'c');
    auto const id = announce("c.bin", content, std::nullopt, "2024-01-02T03:04:05Z");
    auto first = Response{};
    // A piece that leaves the upload open saves the sessions once, with the new progress time.
    EXPECT_EQ(1, session_file_saves(data, [&] { first = patch(id, 0, content.substr(0, 1000)); }))
        << "a piece that leaves the upload open saves its progress";
    EXPECT_EQ(204, first.status);
    auto last = Response{};
    // The completing request saves only once, when it removes the session, and does not save the
    // progress first.
    EXPECT_EQ(1, session_file_saves(data, [&] { last = patch(id, 1000, content.substr(1000)); }))
        << "completed and filed: the removal is the only save";
    EXPECT_EQ(201, last.status) << last.body;
    EXPECT_EQ(0u, upload_sessions(*state_).size());

    // The device folder made into the temporary folder: the filing fails.
    fs::rename(target() / "Pixel 8", dir_ / "moved");
    fs::create_directory_symlink(target() / ".tessaron-tmp", target() / "Pixel 8");
    auto const other = std::string(3000, 'o');
    auto const kept = announce("o.bin", other, std::nullopt, "2024-01-02T03:04:05Z");
    // Sets the session's progress time to 1000. Any later save of real progress yields a larger
    // value.
    record_upload_progress(*state_, kept, 1000);
    auto failed = Response{};
    // The failed filing keeps the session, and its progress is saved once, before the answer.
    EXPECT_EQ(1, session_file_saves(data, [&] { failed = patch(kept, 0, other); }));
    EXPECT_EQ(500, failed.status) << failed.body;
    auto const sessions = upload_sessions(*state_);
    ASSERT_EQ(1u, sessions.size());
    EXPECT_GT(sessions[0].last_progress, 1000u) << "the progress of a session that stays is saved";
    auto const on_disk = load_sessions(data / "sessions.json");
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(1u, on_disk->sessions.size());
    // The saved file holds the same progress time as the memory.
    EXPECT_EQ(sessions[0].last_progress, on_disk->sessions[0].last_progress);
}

TEST_F(RoutesUploadsTest, HostileNamesAndAlbumsStayInsideTheDeviceFolder)
{
    struct Case
    {
        std::string name;
        std::string file;
        std::optional<std::string> album;
        std::string expected; // relative to the device folder
    };
    // Each case gives the path relative to the device folder. Folder parts of a name are dropped,
    // a name of ".." becomes "unnamed", a reserved name gets a leading '_', and an album becomes
    // one folder above the year folders once its ".." and slashes are removed. 2024-01-15 gives
    // 2024/2024-01.
    auto const cases = std::vector<Case>{
        { "ParentSegments", "../../../evil.txt", std::nullopt, "2024/2024-01/evil.txt" },
        { "BackslashSegments", "..\\..\\win.txt", std::nullopt, "2024/2024-01/win.txt" },
        { "AbsolutePath", "/etc/passwd", std::nullopt, "2024/2024-01/passwd" },
        { "DotDotName", "..", std::nullopt, "2024/2024-01/unnamed" },
        { "AlbumClimbsOut", "a.txt", "../../outside", "outside/2024/2024-01/a.txt" },
        { "AlbumAbsolute", "b.txt", "/tmp", "tmp/2024/2024-01/b.txt" },
        { "AlbumDotDot", "c.txt", "..", "2024/2024-01/c.txt" },
        { "ReservedName", "CON.txt", std::nullopt, "2024/2024-01/_CON.txt" },
    };
    auto const device = target() / "Pixel 8";
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const content = "content of " + c.name;
        auto const id = announce(c.file, content, c.album, "2024-01-15T12:00:00Z");
        auto const answer = patch(id, 0, content);
        ASSERT_EQ(201, answer.status) << answer.body;
        EXPECT_EQ(content, read_text(device / c.expected));
    }
    // Nothing was written beside the device folders and the temporary folder.
    for (auto const& entry : fs::directory_iterator{ target() })
    {
        EXPECT_TRUE(entry.path().filename() == "Pixel 8" || entry.path().filename() == ".tessaron-tmp") << entry.path();
    }
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_F(RoutesUploadsTest, FreeSpaceMustCoverTheFileAndTheReserve)
{
    struct Case
    {
        std::string name;
        std::uint64_t free;
        std::uint64_t size;
        std::uint16_t status;
    };
    // The reserve is 500 MiB, written out: a table built from the constant would pass any value.
    auto const cases = std::vector<Case>{
        { "ExactlyEnough", 524'289'000, 1000, 201 },
        { "OneByteShort", 524'288'999, 1000, 507 },
        { "TheReserveAndNothingMore", 524'288'000, 1, 507 },
        { "TheReserveForAnEmptyFile", 524'288'000, 0, 201 },
        { "BelowTheReserve", 524'287'999, 1, 507 },
        { "FiveHundredMillionIsNotTheReserve", 500'001'000, 1000, 507 },
        { "EmptyFileOnAFullDisk", 0, 0, 201 },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Replaces how the state reads free space, so each case sees exactly its own number.
        state_->free_space_of = testing::fixed_free_space(c.free);
        auto const answer = post(announcement(c.name + ".bin", c.size, std::string(43, 'A')));
        EXPECT_EQ(c.status, answer.status) << answer.body;
        if (c.status == 507)
        {
            EXPECT_EQ(R"({"error":"no_space","message":"Auf dem PC ist nicht genug freier Speicherplatz."})",
                      answer.body);
        }
    }
    // Three cases are accepted: ExactlyEnough and the two empty files. Each leaves a session.
    EXPECT_EQ(3u, session_count());
}

TEST_F(RoutesUploadsTest, BadAnnouncementsAreRefused)
{
    struct Case
    {
        std::string name;
        std::string body;
        std::string message; // the start of the message
    };
    auto const good = std::string(43, 'A');
    auto const cases = std::vector<Case>{
        { "NotJson", "{name", "Ungültiges JSON: " },
        { "MissingHash", R"({"name":"a","size":1})", "Ungültiges JSON: missing field `hash`" },
        { "BlankName", announcement(" \t\u3000", 1, good), "name fehlt" },
        { "BlankNameAndBadHash", announcement("  ", 1, "x"), "name fehlt" },
        { "HashWithPlus", announcement("a", 1, "+" + std::string(42, 'A')), "hash muss" },
        { "HashWithSlash", announcement("a", 1, std::string(42, 'A') + "/"), "hash muss" },
        { "PaddedHash", announcement("a", 1, std::string(43, 'A') + "="), "hash muss" },
        { "UnusedBitsSet", announcement("a", 1, std::string(42, 'A') + "B"), "hash muss" },
        { "ShortHash", announcement("a", 1, std::string(42, 'A')), "hash muss" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const answer = post(c.body);
        EXPECT_EQ(400, answer.status);
        auto const value = parse_json(answer.body);
        EXPECT_EQ("bad_request", value.value("error", ""));
        EXPECT_TRUE(value.value("message", "").starts_with(c.message)) << answer.body;
    }
    EXPECT_EQ(0u, session_count());
}

TEST_F(RoutesUploadsTest, OnlyTheAnnouncementBodyIsLimited)
{
    // An announcement body larger than MAX_BUFFERED_BODY is refused with 413.
    auto const over = post(std::string(MAX_BUFFERED_BODY + 1, ' '));
    EXPECT_EQ(413, over.status);

    // Free space of twice the reserve covers the reserve plus the file, whatever the real disk
    // holds.
    state_->free_space_of = testing::fixed_free_space(2 * 524'288'000);
    // A chunk body three times that limit is still accepted, so the limit does not apply to chunk
    // bodies.
    auto const content = std::string(3 * MAX_BUFFERED_BODY, 'q');
    auto const id = announce("big.bin", content, std::nullopt, "2025-03-04T12:00:00Z");
    auto const stored = patch(id, 0, content);
    EXPECT_EQ(201, stored.status) << stored.body;
    EXPECT_EQ(content.size(), fs::file_size(target() / "Pixel 8" / "2025" / "2025-03" / "big.bin"));
}

TEST_F(RoutesUploadsTest, UploadOffsetHeaderIsReadStrictly)
{
    struct Case
    {
        std::string name;
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    // One leading plus and blanks or tabs around the number are allowed. Anything else is refused:
    // a sign other than one plus, an inner blank, a control or non-ASCII byte, an empty value, or
    // a value past 2^64 - 1.
    auto const cases = std::vector<Case>{
        { "Plain", "5", 5 },
        { "Plus", "+5", 5 },
        { "Blanks", " \t5 ", 5 },
        { "Largest", "18446744073709551615", 18446744073709551615u },
        { "Negative", "-5", std::nullopt },
        { "Trailing", "5a", std::nullopt },
        { "Empty", "", std::nullopt },
        { "LonePlus", "+", std::nullopt },
        { "TwoSigns", "++5", std::nullopt },
        { "TooLarge", "18446744073709551616", std::nullopt },
        { "InnerBlank", "5 5", std::nullopt },
        { "ControlByte", "5\x01", std::nullopt },
        { "NonAscii", "5\xC2\xA0", std::nullopt },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, parse_upload_offset(c.value));
    }

    // The header is checked before the upload id is looked at.
    auto body = StringBody{ "x" };
    // With no Upload-Offset header the request is refused with 400, although the id is unknown and
    // would otherwise give 404.
    auto const missing = call(Method::Patch, "/uploads/unknown", body);
    EXPECT_EQ(400, missing.status);
    EXPECT_EQ(R"({"error":"bad_request","message":"Header Upload-Offset fehlt oder ist ungültig"})", missing.body);
    // The header name is written in lower case here and is still found.
    auto const invalid = call(Method::Patch, "/uploads/unknown", body, { Header{ "upload-offset", "-1" } });
    EXPECT_EQ(400, invalid.status);
}

TEST_F(RoutesUploadsTest, PercentageIsCappedAndSaturates)
{
    // 0 of 0 counts as complete. 1 of 3 rounds down to 33. Bytes beyond the total are capped at
    // 100, and even the largest count, whose times-100 product would overflow, still gives 100.
    EXPECT_EQ(100, transfer_percent(0, 0));
    EXPECT_EQ(0, transfer_percent(0, 10));
    EXPECT_EQ(33, transfer_percent(1, 3));
    EXPECT_EQ(100, transfer_percent(20, 10));
    EXPECT_EQ(100, transfer_percent(std::numeric_limits<std::uint64_t>::max(), 1));
}

TEST_F(RoutesUploadsTest, TransferIsShownWhileBytesArrive)
{
    state_->status.set_port(8737);
    auto const content = std::string(1000, 'r');
    auto const id = announce("shown.bin", content);
    ASSERT_EQ(204, patch(id, 0, content.substr(0, 250)).status);
    // 250 of 1000 bytes gives 25 percent in the Receiving status.
    EXPECT_EQ((Status{ Status::Receiving{ .port = 8737, .device = "Pixel 8", .file = "shown.bin", .percent = 25 } }),
              state_->status.status_snapshot());
    ASSERT_EQ(201, patch(id, 250, content.substr(250)).status);
    // Once the file is filed, the status goes back to Ready on the same port.
    EXPECT_EQ((Status{ Status::Ready{ .port = 8737 } }), state_->status.status_snapshot());
}

TEST_F(RoutesUploadsTest, DeletedTemporaryFile)
{
    auto const id = announce("gone.bin", "abc");
    // Deletes the temporary file behind the server's back while the session remains.
    fs::remove(temp_file(id));
    // The status route only reports it.
    EXPECT_EQ(404, status(id).status);
    // Reading the status does not remove the session.
    EXPECT_EQ(1u, session_count());
    // The chunk route gives the session up.
    EXPECT_EQ(404, patch(id, 0, "abc").status);
    // A PATCH to a session without a file removes the session.
    EXPECT_EQ(0u, session_count());

    // An announcement whose session lost its file starts anew.
    auto const again = announce("gone2.bin", "abcd");
    fs::remove(temp_file(again));
    write_text(dir_ / "content", "abcd");
    auto const answer = post(announcement("gone2.bin", 4, b3sum_base64url(dir_ / "content")));
    EXPECT_EQ(201, answer.status);
    // The old session is replaced by a new one with a new id, so still only one session exists.
    EXPECT_NE(again, parse_json(answer.body).value("upload_id", std::string{}));
    EXPECT_EQ(1u, session_count());
}

TEST_F(RoutesUploadsTest, FileFiledWhoseIndexEntryWasNotSavedIsKnownAfterARestart)
{
    // The device's index cannot be written: the atomic write's temporary name is a folder.
    auto const blocker = dir_ / "data" / "index" / (std::string{ PHONE } + ".json.tmp") / "x";
    struct Case
    {
        char const* name;
        bool patch_first; // the phone tries its PATCH again before it announces the file again
    };
    for (auto const c : { Case{ "a.bin", false }, Case{ "b.bin", true } })
    {
        SCOPED_TRACE(c.name);
        auto const content = std::string(1000, c.name[0]);
        auto const id = announce(c.name, content, std::nullopt, "2024-03-04T05:06:07Z");
        fs::create_directories(blocker);
        // The file is filed, but its index entry cannot be saved, so the answer is 500 "internal"
        // and the session is kept.
        auto const failed = patch(id, 0, content);
        EXPECT_EQ(500, failed.status) << failed.body;
        EXPECT_EQ("internal", parse_json(failed.body).value("error", ""));
        auto const stored = target() / "Pixel 8" / "2024" / "2024-03" / c.name;
        EXPECT_EQ(content, read_text(stored));
        // The file is durable and filed, its entry is not saved: the session must still be there.
        EXPECT_EQ(1u, session_count());
        fs::remove_all(blocker.parent_path());

        // A new server state over the same data folder, as after a restart: nothing cached.
        make_state(PHONE, OTHER_PHONE);
        EXPECT_EQ(1u, session_count());
        if (c.patch_first)
        {
            // After the restart, a PATCH at the end of the file with no bytes gets 404.
            EXPECT_EQ(404, patch(id, content.size(), std::string{}).status);
        }
        // The re-announcement finds the filed file, saves its entry, answers it as a duplicate and
        // removes the session.
        auto const again = post(announcement(c.name, content.size(), b3sum_base64url(dir_ / "content")));
        EXPECT_EQ(200, again.status);
        EXPECT_EQ(R"({"duplicate":true})", again.body);
        EXPECT_EQ(0u, session_count());
        auto const index = parse_device_index(read_text(dir_ / "data" / "index" / (std::string{ PHONE } + ".json")));
        ASSERT_TRUE(index);
        ASSERT_FALSE(index->entries.empty());
        EXPECT_EQ(stored.string(), index->entries.back().stored_path);
        // The file appears once in the index, however many times it was tried.
        EXPECT_EQ(1, std::ranges::count(index->entries, std::string{ c.name }, &IndexEntry::name));
        auto const files = std::distance(fs::directory_iterator{ stored.parent_path() }, fs::directory_iterator{});
        // a.bin's case leaves one file in 2024/2024-03. In b.bin's case a.bin is still there, so
        // two files mean no second copy of b.bin was filed.
        EXPECT_EQ(c.patch_first ? 2 : 1, files);
    }
}

TEST_F(RoutesUploadsTest, FileWhoseIndexSaveFailedIsAnsweredAsStoredOnlyOnceTheIndexIsSaved)
{
    auto const index_file = dir_ / "data" / "index" / (std::string{ PHONE } + ".json");
    // The device's index cannot be written: the atomic write's temporary name is a folder.
    auto const blocker = fs::path{ index_file.string() + ".tmp" } / "x";
    // A missing index file is read as "{}". The lambda returns -1 if the file cannot be parsed.
    auto const on_disk = [&]
    {
        auto const index = parse_device_index(fs::exists(index_file) ? read_text(index_file) : "{}");
        EXPECT_TRUE(index);
        return index ? std::ranges::count(index->entries, std::string{ "f.bin" }, &IndexEntry::name) : -1;
    };
    auto const listed = [&]
    {
        auto body = StringBody{ "" };
        auto const manifest = call(Method::Get, "/manifest", body);
        EXPECT_EQ(200, manifest.status);
        // The manifest route reports how many files it lists in the x-manifest-count header.
        return std::string{ manifest.headers.get("x-manifest-count").value_or("") };
    };
    auto const content = std::string(1000, 'f');
    auto const id = announce("f.bin", content, std::nullopt, "2024-03-04T05:06:07Z");
    auto const hash = b3sum_base64url(dir_ / "content");
    fs::create_directories(blocker);
    auto const failed = patch(id, 0, content);
    EXPECT_EQ(500, failed.status) << failed.body;

    // Filed, listed in memory, not in the file: no answer may call it stored.
    auto const again = post(announcement("f.bin", content.size(), hash));
    EXPECT_EQ(500, again.status) << again.body;
    EXPECT_EQ("internal", parse_json(again.body).value("error", ""));
    // A PATCH at the end with no bytes also fails with 500, and the session stays.
    auto const resent = patch(id, content.size(), std::string{});
    EXPECT_EQ(500, resent.status) << resent.body;
    EXPECT_EQ("0", listed());
    EXPECT_EQ(0, on_disk());
    EXPECT_EQ(1u, session_count()) << "the session stays until the entry is saved";

    fs::remove_all(blocker.parent_path());
    // With the blocker gone, the announcement saves the entry before it answers "duplicate" and
    // then removes the session.
    auto const stored = post(announcement("f.bin", content.size(), hash));
    EXPECT_EQ(200, stored.status);
    EXPECT_EQ(R"({"duplicate":true})", stored.body);
    EXPECT_EQ(1, on_disk()) << "saved before it was answered";
    EXPECT_EQ("1", listed());
    EXPECT_EQ(0u, session_count());
    auto const folder = target() / "Pixel 8" / "2024" / "2024-03";
    // The month folder holds exactly one file, so the retries filed no second copy.
    EXPECT_EQ(1, std::distance(fs::directory_iterator{ folder }, fs::directory_iterator{}));
}

TEST_F(RoutesUploadsTest, AnnouncementAnsweredAsStoredDropsTheFilesOtherSessions)
{
    auto const content = std::string(2000, 's');
    auto const id = announce("s.bin", content);
    auto const hash = b3sum_base64url(dir_ / "content");
    // A second session of the same file, as two announcements that overlap make it.
    auto request = UploadRequest{};
    request.name = "s.bin";
    request.size = content.size();
    request.hash = hash;
    // Makes a second session of the same file for the same phone directly through the state, as
    // overlapping announcements can.
    auto const other = new_upload_session(*state_, PHONE, request);
    ASSERT_TRUE(other);
    // Gives each extra session an empty temporary file, as a session normally has.
    write_text(temp_file(other->id), "");
    // Another device's session of the same file is none of this device's business.
    auto const theirs = new_upload_session(*state_, OTHER_PHONE, request);
    ASSERT_TRUE(theirs);
    write_text(temp_file(theirs->id), "");

    EXPECT_EQ(201, patch(id, 0, content).status);
    // The completing request removes only its own session. The same phone's other session and the
    // other phone's session remain.
    EXPECT_EQ(2u, session_count());
    auto const again = post(announcement("s.bin", content.size(), hash));
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(R"({"duplicate":true})", again.body);
    // The duplicate answer drops the phone's other session of this file and its temporary file,
    // but leaves the other device's session.
    auto const left = upload_sessions(*state_);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(theirs->id, left[0].id);
    EXPECT_FALSE(fs::exists(temp_file(other->id)));
    EXPECT_TRUE(fs::exists(temp_file(theirs->id)));
    auto const saved = load_sessions(dir_ / "data" / "sessions.json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(1u, saved->sessions.size());
    EXPECT_EQ(theirs->id, saved->sessions[0].id);
}

TEST_F(RoutesUploadsTest, OnlyWrittenBytesKeepASessionFromExpiring)
{
    struct Case
    {
        char const* name;
        std::string body; // of a PATCH from offset 0
        bool expires;
    };
    auto const now = unix_seconds_now();
    // The progress time is set six days back. Expiry then runs as if two more days had passed,
    // eight days in all, unless a PATCH moved the time.
    auto const six_days_ago = now - 6 * 86400;
    for (auto const& c : { Case{ "an empty body", "", true }, Case{ "a body of three bytes", "abc", false } })
    {
        SCOPED_TRACE(c.name);
        auto const id = announce(std::string{ c.name } + ".bin", "abcdef");
        record_upload_progress(*state_, id, six_days_ago);
        // Both answer 204: 0 or 3 bytes do not reach the size of 6.
        EXPECT_EQ(204, patch(id, 0, c.body).status);
        expire_upload_sessions(*state_, now + 2 * 86400);
        // The empty body leaves the time six days back, so the session expires. Writing "abc" sets
        // it to now, so two days later the session is kept.
        EXPECT_EQ(!c.expires, device_session(*state_, id, PHONE).has_value());
        EXPECT_EQ(!c.expires, fs::exists(temp_file(id)));
    }
}

// A fast phone's body: it hands out its pieces as soon as they are asked for, and notes whether
// it was asked for more while the first write is held and everything that may wait behind it
// has been read. Once it has handed out that much, it lets the write go, but only after the
// request has stopped to wait: the release is queued behind the request on its own thread.
class FastBody final : public RequestBody
{
public:
    // `release` is held by reference and must outlive the body. The test's promise is set once,
    // from a posted handler.
    FastBody(std::string content, std::size_t piece, std::size_t bound, std::promise<void>& release)
        : content_{ std::move(content) }, piece_{ piece }, bound_{ bound }, release_{ release }
    {
    }

    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds>) override
    {
        if (handed_ >= content_.size())
        {
            co_return std::optional<std::string>{};
        }
        // A call arriving after `bound` bytes, before the release handler has run, means the
        // handler asked for more while its writes were still held.
        if (!released_ && handed_ >= bound_)
        {
            read_past_bound = true;
        }
        auto piece = content_.substr(handed_, piece_);
        handed_ += piece.size();
        // The release is posted once, when the handed-out bytes first reach `bound`. It runs on
        // the coroutine's executor only after the current step of the request has given up its
        // thread.
        if (!release_posted_ && handed_ >= bound_)
        {
            release_posted_ = true;
            net::post(co_await net::this_coro::executor,
                      [this]
                      {
                          released_ = true;
                          release_.set_value();
                      });
        }
        co_return std::optional<std::string>{ std::move(piece) };
    }
    std::optional<std::uint64_t> declared_length() const override
    {
        // Declares the full length, so the handler knows the total before it reads.
        return content_.size();
    }
    bool finished() const override
    {
        return handed_ >= content_.size();
    }

    bool read_past_bound = false;

private:
    std::string content_;
    std::size_t piece_;
    std::size_t bound_;
    std::promise<void>& release_;
    std::size_t handed_ = 0;
    bool release_posted_ = false;
    bool released_ = false;
};

TEST_F(RoutesUploadsTest, ChunkBodyIsReadNoFurtherWhileAFullBatchWaitsBehindARunningWrite)
{
    // A slow disk: the first write of chunk data is held until the body lets it go.
    auto release = std::promise<void>{};
    hold_first_write(release.get_future().share());
    auto content = std::string{};
    // Each record is nine bytes, eight digits and a blank. The content ends at most eight bytes
    // past three times the bound.
    for (auto i = 0; content.size() < 3 * (CHUNK_WRITE_START + CHUNK_WRITE_BATCH); ++i)
    {
        content += fmt::format("{:08} ", i);
    }
    // A date without a time still files under 2024/2024-05.
    auto const id = announce("fast.bin", content, std::nullopt, "2024-05-06");

    // With the bound at the start threshold plus one batch, a full batch waits behind the held
    // first write.
    auto body = FastBody{ content, 64 * 1024, CHUNK_WRITE_START + CHUNK_WRITE_BATCH, release };
    auto const answer = patch(id, 0, body);
    ASSERT_EQ(201, answer.status) << answer.body;
    EXPECT_FALSE(body.read_past_bound) << "the request read on while a full batch waited for the disk";
    EXPECT_EQ(content, read_text(target() / "Pixel 8" / "2024" / "2024-05" / "fast.bin"));
}

// While the phone is held up by a slow disk, the bytes of a body declared short enough to wait
// for its end are read only as far as the body budget has room: a piece it has none for is
// written at once and the request reads on only once that write has ended. Afterwards the budget
// counts nothing for the request.
TEST_F(RoutesUploadsTest, ChunkBytesWaitingInMemoryAreTakenFromTheBodyBudget)
{
    // The body budget is 8 pieces of 16 KiB. The unpaired budget is set to one piece.
    constexpr auto BUDGET = std::size_t{ 128 * 1024 };
    constexpr auto PIECE = std::size_t{ 16 * 1024 };
    auto release = std::promise<void>{};
    hold_first_write(release.get_future().share(), BodyBudgets{ .all = BUDGET, .unpaired = PIECE });
    auto content = std::string{};
    for (auto i = 0; content.size() < 48 * PIECE; ++i)
    {
        content += fmt::format("{:08} ", i);
    }
    // Cuts the content to exactly 48 pieces, 768 KiB.
    content.resize(48 * PIECE);
    ASSERT_LE(content.size(), CHUNK_WRITE_WHOLE);
    auto const id = announce("budget.bin", content, std::nullopt, "2024-05-06");

    // The budget's pieces, the one it had no room for (written at once) and the one read while
    // that write runs; the request must then wait for the write.
    auto body = FastBody{ content, PIECE, BUDGET + 2 * PIECE, release };
    auto const answer = patch(id, 0, body);
    ASSERT_EQ(201, answer.status) << answer.body;
    EXPECT_FALSE(body.read_past_bound) << "the request read on past the body budget while the disk was slow";
    EXPECT_EQ(content, read_text(target() / "Pixel 8" / "2024" / "2024-05" / "budget.bin"));
    // Once the request has ended, the budget no longer counts any of its bytes.
    EXPECT_EQ(0u, router_->body_bytes_in_use());
}

// A body that hands out its pieces and then waits, for as long as it takes the temporary file to
// hold them (at most a few seconds), before it reports a stall.
class WatchedStallBody final : public RequestBody
{
public:
    // `declared` may exceed the content, as in the stall test, where it is one byte more. The
    // router is read from inside next_chunk.
    WatchedStallBody(std::string content, std::size_t piece, std::uint64_t declared, fs::path file,
                     std::shared_ptr<Router const> router)
        : content_{ std::move(content) }, piece_{ piece }, declared_{ declared }, file_{ std::move(file) },
          router_{ std::move(router) }
    {
    }

    net::awaitable<Result<std::optional<std::string>, BodyError>>
    next_chunk(std::optional<std::chrono::milliseconds>) override
    {
        if (handed_ < content_.size())
        {
            auto piece = content_.substr(handed_, piece_);
            handed_ += piece.size();
            co_return std::optional<std::string>{ std::move(piece) };
        }
        // Taken when every piece has been handed out but nothing more arrives, so it counts the
        // bytes waiting in memory.
        held_at_stall = router_->body_bytes_in_use();
        auto timer = net::steady_timer{ co_await net::this_coro::executor };
        // Polls every 10 ms for at most 5 s on the coroutine's timer, so the handler's write can
        // run meanwhile.
        for (auto const end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;)
        {
            auto ec = std::error_code{};
            // The error_code overload returns -1 cast to the size type when the file is missing,
            // so the error is checked as well.
            if (fs::file_size(file_, ec) == content_.size() && !ec)
            {
                written_while_stalled = true;
                break;
            }
            timer.expires_after(10ms);
            co_await timer.async_wait(net::use_awaitable);
        }
        co_return Unexpected{ BodyError{ BodyErrorKind::TimedOut, "timed out" } };
    }
    std::optional<std::uint64_t> declared_length() const override
    {
        return declared_;
    }
    bool finished() const override
    {
        // Never finished, so the body always ends in the stall.
        return false;
    }

    std::size_t held_at_stall = 0;
    bool written_while_stalled = false;

private:
    std::string content_;
    std::size_t piece_;
    std::uint64_t declared_;
    fs::path file_;
    std::shared_ptr<Router const> router_;
    std::size_t handed_ = 0;
};

// A photo-sized body that stops one byte short of its end: its bytes wait in memory, counted
// against the body budget, and reach the temporary file after the write delay although no
// further piece comes; the stall then answers 204 with all of them.
TEST_F(RoutesUploadsTest, StalledPhotoBodyIsCountedAndWrittenOutWithoutAnotherPiece)
{
    auto const content = big_jpeg(300'000);
    ASSERT_LE(content.size(), CHUNK_WRITE_WHOLE);
    auto const id = announce("stalled.jpg", content);
    // 300500 of 300501 bytes: one byte short of the size, so nothing completes the upload.
    auto const held = content.substr(0, content.size() - 1);

    // Pieces of 16 KiB, with the full size declared so the handler waits for the end of the body.
    auto body = WatchedStallBody{ held, 16 * 1024, content.size(), temp_file(id), router_ };
    auto const answer = patch(id, 0, body);
    EXPECT_EQ(204, answer.status) << answer.body;
    EXPECT_EQ(std::to_string(held.size()), answer.headers.get("upload-offset").value_or(""));
    // All 300500 bytes were counted in the budget at the moment the stream went quiet.
    EXPECT_EQ(held.size(), body.held_at_stall) << "the waiting bytes are not counted against the body budget";
    EXPECT_TRUE(body.written_while_stalled) << "the waiting bytes were not written while no piece came";
    EXPECT_EQ(held, read_text(temp_file(id)));
    // After the stall the written bytes are released from the budget.
    EXPECT_EQ(0u, router_->body_bytes_in_use());
}

TEST_F(RoutesUploadsTest, ResumeOffsetNeverPassesTheSize)
{
    auto const id = announce("long.bin", "abcd");
    // The temporary file is grown to 8 bytes, past the announced size of 4.
    write_text(temp_file(id), "abcdefgh");
    // The reported offset is capped at the size, 4.
    EXPECT_EQ(R"({"offset":4,"size":4})", status(id).body);
    write_text(dir_ / "content", "abcd");
    // A changed album does not start a new session: the same id comes back at offset 4.
    auto const answer = post(announcement("long.bin", 4, b3sum_base64url(dir_ / "content"), "changed album"));
    EXPECT_EQ(fmt::format(R"({{"upload_id":"{}","offset":4}})", id), answer.body);
}

TEST_F(RoutesUploadsTest, UnwritableTargetIsShownAndRefused)
{
    // A file where the temporary folder must be fails the write probe.
    auto const temp = target() / ".tessaron-tmp";
    // A regular file where the temporary folder belongs makes the write probe fail.
    fs::remove_all(temp);
    write_text(temp, "not a folder");
    auto const answer = post(announcement("y.bin", 3, std::string(43, 'A')));
    EXPECT_EQ(500, answer.status);
    EXPECT_EQ("storage_unavailable", parse_json(answer.body).value("error", ""));
    // The failure also shows in the status, as an Error whose message starts with the text below.
    auto const shown = state_->status.status_snapshot();
    auto const* error = std::get_if<Status::Error>(&shown.value);
    ASSERT_NE(nullptr, error);
    EXPECT_TRUE(error->message.starts_with("target folder not available: ")) << error->message;
    fs::remove(temp);

    // A passed write probe clears the error again.
    EXPECT_EQ(201, post(announcement("z.bin", 3, std::string(43, 'A'))).status);
    auto const cleared = state_->status.status_snapshot();
    EXPECT_EQ(nullptr, std::get_if<Status::Error>(&cleared.value));
}

// Over the network, with curl as the phone.
class RoutesUploadsNetworkTest : public RoutesUploadsTest
{
protected:
    // Calls TempDirTest::SetUp and not RoutesUploadsTest::SetUp, so the devices are paired under
    // the test certificates' fingerprints instead of PHONE and OTHER_PHONE. ec becomes "Pixel 8"
    // and ec_other "Other Phone".
    void SetUp() override
    {
        testing::TempDirTest::SetUp();
        if (!testing::have_program("curl") || !testing::have_program("b3sum") || !testing::have_program("basenc"))
        {
            GTEST_SKIP() << "curl, b3sum and basenc are needed";
        }
        certs_ = &TestCertificates::get();
        make_state(certs_->ec.fingerprint, certs_->ec_other.fingerprint);
        server_ = std::make_unique<testing::ServerHarness>(router_);
    }
    void TearDown() override
    {
        // Stops the server before the fixture's own teardown runs.
        server_.reset();
        RoutesUploadsTest::TearDown();
    }

    testing::CommandOutput curl(std::string const& args, TestCertificates::Client const* client = nullptr) const
    {
        auto const& c = client != nullptr ? *client : certs_->ec;
        // -k accepts the test server's certificate. The client certificate and key decide which
        // device the request comes from, ec unless another is given.
        return run_capture("curl -sS -k --max-time 30 --cert " + c.cert + " --key " + c.key + " " + args);
    }
    // -w appends the status after a line break.
    std::pair<std::string, std::string> request(std::string const& args) const
    {
        // The body ends with a line break and the status code, so the text after the last line
        // break is the code. With no line break, the whole output is returned as the body with an
        // empty code.
        auto const out = curl("-w '\\n%{http_code}' " + args);
        auto const cut = out.output.rfind('\n');
        if (cut == std::string::npos)
        {
            return { "", out.output };
        }
        return { out.output.substr(cut + 1), out.output.substr(0, cut) };
    }

    TestCertificates const* certs_ = nullptr;
    std::unique_ptr<testing::ServerHarness> server_;
};

TEST_F(RoutesUploadsNetworkTest, UploadResumeAndDuplicateOverBothProtocols)
{
    for (auto const* protocol : { "--http1.1", "--http2" })
    {
        SCOPED_TRACE(protocol);
        // The protocol flag becomes part of the name, so the two rounds file different files.
        auto const name = fmt::format("IMG{}.jpg", protocol);
        // 2'000'000 extra bytes make 2'000'501 in all.
        auto const content = big_jpeg(2'000'000);
        write_text(dir_ / "whole.jpg", content);
        auto const hash = b3sum_base64url(dir_ / "whole.jpg");
        write_text(dir_ / "announce.json", announcement(name, content.size(), hash));
        auto const [created, created_body] = request(fmt::format(
            "{} --data-binary @{} {}", protocol, (dir_ / "announce.json").string(), server_->url("/uploads")));
        ASSERT_EQ("201", created) << created_body;
        auto const id = parse_json(created_body).value("upload_id", std::string{});

        // First piece; then a request that announces more than it sends and is cut off by the client.
        auto const first = std::size_t{ 700'000 };
        write_text(dir_ / "piece1", content.substr(0, first));
        auto const [sent, sent_body] =
            request(fmt::format("{} -X PATCH -H 'Upload-Offset: 0' --data-binary @{} {}", protocol,
                                (dir_ / "piece1").string(), server_->url("/uploads/" + id)));
        EXPECT_EQ("204", sent) << sent_body;

        write_text(dir_ / "piece2", content.substr(first, 500'000));
        // The header declares the remaining 1'300'501 bytes, but only 500'000 are sent. curl waits
        // for the rest until --max-time 2 cuts it off with a non-zero exit.
        auto const cut = curl(fmt::format("{} --max-time 2 -X PATCH -H 'Upload-Offset: {}' -H 'Content-Length: {}' "
                                          "--data-binary @{} {}",
                                          protocol, first, content.size() - first, (dir_ / "piece2").string(),
                                          server_->url("/uploads/" + id)));
        EXPECT_NE(0, cut.status) << cut.output;

        // The server kept what arrived; the phone asks for the offset and goes on from there.
        for (int i = 0; i < 200 && busy(id); ++i)
        {
            std::this_thread::sleep_for(20ms); // the handler may still be writing
        }
        auto const [code, status_body] = request(fmt::format("{} {}", protocol, server_->url("/uploads/" + id)));
        ASSERT_EQ("200", code) << status_body;
        auto const offset = parse_json(status_body).value("offset", std::uint64_t{ 0 });
        // Some but not all of the 500'000 cut-off bytes may have been kept, so the offset lies
        // between 700'001 and 1'200'000.
        EXPECT_GT(offset, first);
        EXPECT_LE(offset, first + 500'000);
        EXPECT_EQ(offset, fs::file_size(temp_file(id)));

        auto const [wrong, wrong_body] =
            request(fmt::format("{} -X PATCH -H 'Upload-Offset: 0' --data-binary @{} {}", protocol,
                                (dir_ / "piece1").string(), server_->url("/uploads/" + id)));
        // A resend from 0 is refused with 409 and the offset the server actually holds.
        EXPECT_EQ("409", wrong);
        EXPECT_EQ(offset, parse_json(wrong_body).value("offset", std::uint64_t{ 0 }));

        write_text(dir_ / "rest", content.substr(offset));
        auto const [done, done_body] =
            request(fmt::format("{} -X PATCH -H 'Upload-Offset: {}' --data-binary @{} {}", protocol, offset,
                                (dir_ / "rest").string(), server_->url("/uploads/" + id)));
        ASSERT_EQ("201", done) << done_body;
        EXPECT_EQ(R"({"stored":true})", done_body);
        auto const stored = target() / "Pixel 8" / "2023" / "2023-05" / name;
        EXPECT_EQ(hash, b3sum_base64url(stored));

        auto const [dup, dup_body] = request(fmt::format("{} --data-binary @{} {}", protocol,
                                                         (dir_ / "announce.json").string(), server_->url("/uploads")));
        EXPECT_EQ("200", dup);
        EXPECT_EQ(R"({"duplicate":true})", dup_body);

        // A stored upload's session is gone.
        auto const [gone, gone_body] = request(fmt::format("{} {}", protocol, server_->url("/uploads/" + id)));
        EXPECT_EQ("404", gone) << gone_body;
    }
}

TEST_F(RoutesUploadsNetworkTest, LinksInTheTemporaryFolderLeadNowhere)
{
    write_text(dir_ / "outside.bin", "outside");
    auto const content = std::string(5000, 'k');
    write_text(dir_ / "k.bin", content);
    write_text(dir_ / "announce.json", announcement("k.bin", content.size(), b3sum_base64url(dir_ / "k.bin")));
    auto const announce_file = [&]
    {
        return request(
            fmt::format("--http2 --data-binary @{} {}", (dir_ / "announce.json").string(), server_->url("/uploads")));
    };
    auto const patch_file = [&](std::string const& id, std::size_t offset)
    {
        write_text(dir_ / "rest.bin", content.substr(offset));
        return request(fmt::format("--http2 -X PATCH -H 'Upload-Offset: {}' --data-binary @{} {}", offset,
                                   (dir_ / "rest.bin").string(), server_->url("/uploads/" + id)));
    };

    // A link planted in place of a live upload's temporary file, sent to at the offset of the
    // file it leads to: the upload cannot go on there.
    auto const [created, created_body] = announce_file();
    ASSERT_EQ("201", created) << created_body;
    auto const id = parse_json(created_body).value("upload_id", std::string{});
    fs::remove(temp_file(id));
    fs::create_symlink(dir_ / "outside.bin", temp_file(id));
    // 7 is the length of "outside", the file the link leads to. Neither that offset nor 0 lets the
    // upload write through the link.
    for (auto const offset : { std::size_t{ 7 }, std::size_t{ 0 } })
    {
        auto const [code, body] = patch_file(id, offset);
        EXPECT_EQ("404", code) << body;
    }
    EXPECT_EQ("outside", read_text(dir_ / "outside.bin"));
    // The planted link is left in place, and its target keeps its bytes.
    EXPECT_TRUE(fs::is_symlink(temp_file(id)));

    // A temporary folder that is itself a link: nothing is written through it.
    fs::create_directories(dir_ / "elsewhere");
    fs::rename(target() / ".tessaron-tmp", dir_ / "old-temp");
    // The temporary folder itself becomes a link to an empty folder elsewhere.
    fs::create_directory_symlink(dir_ / "elsewhere", target() / ".tessaron-tmp");
    auto const [refused, refused_body] = announce_file();
    EXPECT_EQ("500", refused) << refused_body;
    EXPECT_EQ("storage_unavailable", parse_json(refused_body).value("error", ""));
    // The refusal names symbolic links, and nothing is written into the linked folder.
    EXPECT_NE(std::string::npos, refused_body.find("symbolic links")) << refused_body;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

    // Once the folder is a folder again, the file is announced anew and stored in the target.
    fs::remove(target() / ".tessaron-tmp");
    auto const [again, again_body] = announce_file();
    ASSERT_EQ("201", again) << again_body;
    auto const [done, done_body] = patch_file(parse_json(again_body).value("upload_id", std::string{}), 0);
    EXPECT_EQ("201", done) << done_body;
    EXPECT_EQ("outside", read_text(dir_ / "outside.bin"));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(RoutesUploadsNetworkTest, SecondConcurrentPatchIsBusyAndOtherDevicesGet404)
{
    auto const content = std::string(2'000'000, 'z');
    write_text(dir_ / "z.bin", content);
    write_text(dir_ / "announce.json", announcement("z.bin", content.size(), b3sum_base64url(dir_ / "z.bin")));
    auto const [created, created_body] = request(
        fmt::format("--http2 --data-binary @{} {}", (dir_ / "announce.json").string(), server_->url("/uploads")));
    ASSERT_EQ("201", created) << created_body;
    auto const id = parse_json(created_body).value("upload_id", std::string{});

    // A slow first writer over HTTP/1.1, a second one over HTTP/2 while it runs.
    auto const url = server_->url("/uploads/" + id);
    // The first curl, over HTTP/1.1 at 1 MB/s, needs about two seconds for its 2'000'000 bytes.
    // The second, over HTTP/2, starts a second later, while the first still holds the session. The
    // doubled braces put curl's literal %{http_code} through fmt.
    auto const both = run_capture(fmt::format(
        "curl -sS -k --max-time 30 --cert {0} --key {1} --http1.1 --limit-rate 1M -X PATCH -H 'Upload-Offset: 0' "
        "--data-binary @{2} -o /dev/null -w 'first=%{{http_code}}\\n' {3} & sleep 1; "
        "curl -sS -k --max-time 30 --cert {0} --key {1} --http2 -X PATCH -H 'Upload-Offset: 0' "
        "--data-binary @{2} -w '\\nsecond=%{{http_code}}\\n' {3}; wait",
        certs_->ec.cert, certs_->ec.key, (dir_ / "z.bin").string(), url));
    EXPECT_NE(std::string::npos, both.output.find("second=409")) << both.output;
    EXPECT_NE(std::string::npos, both.output.find(R"("error":"busy")")) << both.output;
    EXPECT_NE(std::string::npos, both.output.find("first=201")) << both.output;

    auto const [foreign, foreign_body] = [&]
    {
        // The same PATCH sent with the other paired device's certificate.
        auto const out =
            curl(fmt::format("--http2 -w '\\n%{{http_code}}' -X PATCH -H 'Upload-Offset: 0' --data-binary x {}", url),
                 &certs_->ec_other);
        auto const cut = out.output.rfind('\n');
        return std::pair{ out.output.substr(cut + 1), out.output.substr(0, cut) };
    }();
    EXPECT_EQ("404", foreign) << foreign_body;
    // An RSA certificate whose fingerprint was never paired is refused with 403 before the upload
    // is looked at.
    auto const unpaired = curl(fmt::format("--http2 -o /dev/null -w '%{{http_code}}' {}", url), &certs_->rsa);
    EXPECT_EQ("403", unpaired.output);
}

} // namespace
} // namespace tessaron::server
