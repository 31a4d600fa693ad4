/*
 * Tests for the upload session store: load_sessions reads sessions.json into a SessionStore,
 * save_sessions writes it back as a compact JSON array, and the create, remove and expire
 * functions change the list in memory and then save. Each test gets a fresh folder from
 * TempDirTest, and file() names the store file inside it. put writes hand-made text to stand for
 * what is on disk, and contents reads back what a save wrote, so comparing the two shows whether
 * an operation wrote at all. A regular file placed where a folder belongs makes saves fail.
 */
#include "config.h"
#include "files.h"
#include "json.h"
#include "test_support.h"
#include "uploads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>

namespace tessaron
{
namespace
{

class UploadsTest : public testing::TempDirTest
{
protected:
    std::filesystem::path file() const
    {
        return dir_ / "sessions.json";
    }

    void put(std::string_view text) const
    {
        // The write goes through the file layer's write_file, so the text is exactly what
        // load_sessions will read.
        ASSERT_TRUE(write_file(file(), text));
    }

    std::string contents() const
    {
        auto bytes = read_file(file());
        // A failed read records a non-fatal failure and yields an empty string, so the test goes
        // on and reports its own mismatch.
        EXPECT_TRUE(bytes) << bytes.error().text;
        return bytes ? *bytes : std::string {};
    }

    // A well-formed upload id made from a short tag: its bytes in hex, padded with zeros.
    static std::string upload_id(std::string_view tag)
    {
        auto id = std::string {};
        for (auto const c : tag)
        {
            id += fmt::format("{:02x}", static_cast<unsigned char>(c));
        }
        // resize also cuts to 32, so a tag longer than 16 bytes loses its tail.
        id.resize(32, '0');
        return id;
    }

    static UploadSession session(std::string id, std::string device, std::uint64_t last_progress)
    {
        // created_at equals last_progress and every other field is fixed, so sessions built here
        // differ only in id, device and time unless a test changes them.
        return UploadSession { .id = std::move(id),
                               .device_fp = std::move(device),
                               .name = "IMG_0001.JPG",
                               .size = 10,
                               .hash = "h",
                               .capture_time = std::nullopt,
                               .mime = std::nullopt,
                               .album = std::nullopt,
                               .created_at = last_progress,
                               .last_progress = last_progress };
    }

    SessionStore store_with(std::vector<UploadSession> sessions) const
    {
        return SessionStore { .path = file(), .sessions = std::move(sessions) };
    }
};

// FULL sets every key, including the three optional ones; BARE has only the required keys, so its
// optional fields must read as absent.
constexpr std::string_view FULL =
    R"({"id":"0123456789ab4def8123456789abcdef","device_fp":"fp","name":"a.jpg","size":5,"hash":"h",)"
    R"("capture_time":"2024-05-01T10:00:00Z","mime":"image/jpeg","album":"Urlaub","created_at":100,)"
    R"("last_progress":200})";
constexpr std::string_view BARE =
    R"({"id":"11111111111111111111111111111111","device_fp":"fp","name":"b.jpg","size":0,"hash":"h","created_at":1,"last_progress":1})";

TEST_F(UploadsTest, ReadsTheFileByItsRules)
{
    struct Case
    {
        char const* name;
        std::string text;
        std::size_t count;      // sessions when readable
        std::string_view error; // part of the error text when not
    };
    // Error texts are matched as substrings of the loader's message, and a readable case is one
    // whose error is empty.
    auto const cases = std::vector<Case> {
        { "empty list", "[]", 0, {} },
        { "white space around", " \n[ ]\n\t", 0, {} },
        { "all keys", fmt::format("[{}]", FULL), 1, {} },
        { "optional keys null",
          R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":1,"hash":"h","capture_time":null,)"
          R"("mime":null,"album":null,"created_at":1,"last_progress":2}])",
          1,
          {} },
        { "unknown key",
          R"([{"x":[1],"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":1,"hash":"h","created_at":1,)"
          R"("last_progress":2}])",
          1,
          {} },
        { "two sessions", fmt::format("[{},{}]", FULL, BARE), 2, {} },
        { "largest size",
          R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":18446744073709551615,"hash":"h",)"
          R"("created_at":1,"last_progress":2}])",
          1,
          {} },
        { "no last_progress", R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":1,"hash":"h","created_at":1}])",
          0, "missing field `last_progress`" },
        { "no id", R"([{"device_fp":"f","name":"n","size":1,"hash":"h","created_at":1,"last_progress":1}])",
          0, "missing field `id`" },
        { "one bad element", fmt::format(R"([{},{{"id":"11111111111111111111111111111111"}}])", FULL), 0, "missing field `device_fp`" },
        { "object at top", R"({"sessions":[]})", 0, "invalid type: map, expected a sequence" },
        { "element not an object", "[1]", 0, "invalid type: integer `1`, expected struct UploadSession" },
        { "null where a text belongs", R"([{"id":null}])", 0, "invalid type: null, expected a string" },
        { "negative size",
          R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":-1,"hash":"h","created_at":1,)"
          R"("last_progress":1}])",
          0, "invalid value: integer `-1`, expected u64" },
        { "mime not a text",
          R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":1,"hash":"h","mime":7,)"
          R"("created_at":1,"last_progress":1}])",
          0, "invalid type: integer `7`, expected a string" },
        { "key twice", R"([{"id":"11111111111111111111111111111111","id":"j"}])", 0, "duplicate field `id`" },
        { "text after the array", "[] []", 0, "trailing characters" },
        { "zero bytes", "", 0, "EOF while parsing a value" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        put(c.text);
        auto const store = load_sessions(file());
        if (c.error.empty())
        {
            ASSERT_TRUE(store) << store.error().text;
            EXPECT_EQ(file(), store->path);
            EXPECT_EQ(c.count, store->sessions.size());
        }
        else
        {
            ASSERT_FALSE(store);
            // Every kind of malformed content, from a wrong type to zero bytes, is reported as
            // InvalidData.
            EXPECT_EQ(IoErrorKind::InvalidData, store.error().kind);
            EXPECT_NE(std::string::npos, store.error().text.find(c.error)) << store.error().text;
        }
    }
}

TEST_F(UploadsTest, ReadsEveryField)
{
    put(fmt::format("[{},{}]", FULL, BARE));
    auto const store = load_sessions(file());
    ASSERT_TRUE(store) << store.error().text;
    ASSERT_EQ(2u, store->sessions.size());
    // The whole struct is compared, so every key in FULL must land in its own field.
    EXPECT_EQ((UploadSession { .id = "0123456789ab4def8123456789abcdef",
                               .device_fp = "fp",
                               .name = "a.jpg",
                               .size = 5,
                               .hash = "h",
                               .capture_time = "2024-05-01T10:00:00Z",
                               .mime = "image/jpeg",
                               .album = "Urlaub",
                               .created_at = 100,
                               .last_progress = 200 }),
              store->sessions[0]);
    EXPECT_EQ("11111111111111111111111111111111", store->sessions[1].id);
    EXPECT_EQ(std::nullopt, store->sessions[1].album);
}

TEST_F(UploadsTest, SavesTheCompactFormByteForByte)
{
    auto const cases = std::vector<std::pair<char const*, std::string>> {
        { "empty", "[]" },
        { "two sessions", fmt::format("[{},{}]", FULL, BARE) },
        { "escapes", R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"a\"b\\c\u0001\n\tä.jpg","size":1,"hash":"h",)"
                     R"("album":"€ / 📷","created_at":1,"last_progress":1}])" },
    };
    for (auto const& [name, text] : cases)
    {
        SCOPED_TRACE(name);
        put(text);
        auto store = load_sessions(file());
        ASSERT_TRUE(store) << store.error().text;
        // The file is deleted before saving so that contents() can only show what save_sessions
        // wrote.
        ASSERT_TRUE(std::filesystem::remove(file()));
        ASSERT_TRUE(save_sessions(*store));
        // Equal bytes mean the saver keeps the key order, writes no spaces, escapes quote,
        // backslash, control characters and newline, and writes non-ASCII characters unescaped, as
        // in the "escapes" row.
        EXPECT_EQ(text, contents());
    }
}

TEST_F(UploadsTest, SavesAListLargerThanOnePieceAsOneCompactArray)
{
    auto store = SessionStore { .path = file(), .sessions = {} };
    auto expected = json::Value::array();
    // 2000 sessions with names of over 100 characters make the text larger than
    // AtomicWrite::PIECE, which the ASSERT_GT below confirms, so the save has to write more than
    // one piece.
    for (auto i = 0; i < 2000; ++i)
    {
        auto s = session(*new_upload_id(), std::string(43, 'f'), static_cast<std::uint64_t>(i));
        s.name = fmt::format("IMG_{:05} \"{}\".jpg", i, std::string(100, 'n'));
        // Only odd rows get a mime, so half the records carry the optional key and half leave it
        // out.
        if (i % 2 == 1)
        {
            s.mime = "image/jpeg";
        }
        // The expected text is built independently with json::Value, in the saver's key order and
        // with absent optionals left out, and is then dumped compactly.
        auto v = json::Value::object();
        v["id"] = s.id;
        v["device_fp"] = s.device_fp;
        v["name"] = s.name;
        v["size"] = s.size;
        v["hash"] = s.hash;
        if (s.capture_time)
        {
            v["capture_time"] = *s.capture_time;
        }
        if (s.mime)
        {
            v["mime"] = *s.mime;
        }
        if (s.album)
        {
            v["album"] = *s.album;
        }
        v["created_at"] = s.created_at;
        v["last_progress"] = s.last_progress;
        expected.push_back(std::move(v));
        store.sessions.push_back(std::move(s));
    }
    ASSERT_TRUE(save_sessions(store));
    auto const text = contents();
    ASSERT_GT(text.size(), AtomicWrite::PIECE);
    EXPECT_EQ(*json::dump_compact(expected), text);
    auto const reread = load_sessions(file());
    ASSERT_TRUE(reread) << reread.error().text;
    // Reading back the large file must give back the same sessions in the same order.
    EXPECT_EQ(store.sessions, reread->sessions);
}

TEST_F(UploadsTest, NullOptionalsAreWrittenWithoutTheirKeys)
{
    put(R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":1,"hash":"h","capture_time":null,"mime":null,)"
        R"("album":null,"created_at":1,"last_progress":2,"extra":true}])");
    auto const store = load_sessions(file());
    ASSERT_TRUE(store) << store.error().text;
    ASSERT_TRUE(save_sessions(*store));
    EXPECT_EQ(
        R"([{"id":"11111111111111111111111111111111","device_fp":"f","name":"n","size":1,"hash":"h","created_at":1,"last_progress":2}])",
        contents());
}

TEST_F(UploadsTest, CompactFormMatchesPythonsCompactJson)
{
    if (!testing::have_program("python3"))
    {
        GTEST_SKIP() << "python3 not installed";
    }
    auto store = store_with({ session("a", "fp", 7) });
    // The name mixes a quote, a backslash, control characters, DEL and non-ASCII letters, so the
    // saver's escaping is compared with Python's json.dumps using "," and ":" separators and
    // ensure_ascii=False.
    store.sessions[0].name = "q\"uote\\back\x1f\x7f\r\b\f ü 漢.jpg";
    store.sessions[0].mime = "image/heic";
    ASSERT_TRUE(save_sessions(store));
    auto const python =
        testing::run_command("python3 -c 'import json,sys; "
                             "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")),"
                             " separators=(\",\",\":\"), ensure_ascii=False))' " +
                             file().string());
    EXPECT_EQ(python, contents());
}

TEST_F(UploadsTest, MissingFileIsAnEmptyStoreAndFirstCreationWritesFileAndFolders)
{
    auto const path = dir_ / "data" / "Tessaron" / "sessions.json";
    // Loading a missing file gives an empty store and creates neither the file nor its folders.
    auto store = load_sessions(path);
    ASSERT_TRUE(store) << store.error().text;
    EXPECT_TRUE(store->sessions.empty());
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

    auto const request = UploadRequest { .name = "IMG_1.HEIC",
                                         .size = 123,
                                         .hash = "hash",
                                         .capture_time = "2024-01-02T03:04:05+01:00",
                                         .mime = std::nullopt,
                                         .album = "Album" };
    // Reading the clock before and after brackets the created_at that the session gets.
    auto const before = unix_seconds_now();
    // Creating the session saves the store, and that first save creates the missing folders and
    // the file.
    auto const created = create_upload_session(*store, "device", request);
    auto const after = unix_seconds_now();
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ("device", created->device_fp);
    EXPECT_EQ(request.name, created->name);
    EXPECT_EQ(request.size, created->size);
    EXPECT_EQ(request.hash, created->hash);
    EXPECT_EQ(request.capture_time, created->capture_time);
    EXPECT_EQ(std::nullopt, created->mime);
    EXPECT_EQ(request.album, created->album);
    EXPECT_LE(before, created->created_at);
    EXPECT_GE(after, created->created_at);
    EXPECT_EQ(created->created_at, created->last_progress);

    auto const reloaded = load_sessions(path);
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    ASSERT_EQ(1u, reloaded->sessions.size());
    EXPECT_EQ(*created, reloaded->sessions[0]);
    auto const text = *read_file(path);
    // An absent mime leaves no "mime" key in the file.
    EXPECT_EQ(std::string::npos, text.find("mime")) << text;
}

TEST_F(UploadsTest, OtherReadErrorsAreReturnedAsTheyAre)
{
    // A folder at the file's path makes the read fail with an error that is neither InvalidData
    // nor NotFound, and that error is returned as it is.
    std::filesystem::create_directory(file());
    auto const store = load_sessions(file());
    ASSERT_FALSE(store);
    EXPECT_NE(IoErrorKind::InvalidData, store.error().kind);
    EXPECT_NE(IoErrorKind::NotFound, store.error().kind);
}

TEST_F(UploadsTest, NewIdsAreRandomVersion4Uuids)
{
    auto seen = std::set<std::string> {};
    for (int i = 0; i < 200; ++i)
    {
        auto const id = new_upload_id();
        ASSERT_TRUE(id) << id.error().text;
        // Ids are 32 lowercase hex digits without dashes; position 12 holds the version digit 4
        // and position 16 the variant digit, one of 8, 9, a or b.
        ASSERT_EQ(32u, id->size());
        EXPECT_EQ(std::string::npos, id->find_first_not_of("0123456789abcdef")) << *id;
        EXPECT_EQ('4', (*id)[12]) << *id;
        EXPECT_NE(std::string::npos, std::string_view { "89ab" }.find((*id)[16])) << *id;
        seen.insert(*id);
    }
    // All 200 ids must be distinct.
    EXPECT_EQ(200u, seen.size());
}

TEST_F(UploadsTest, ResumableLookupMatchesDeviceNameSizeAndHashExactly)
{
    // first and second differ only in mime and capture time, which the lookup ignores, so the
    // earlier one in list order is returned.
    auto first = session("first", "fp", 1);
    first.mime = "image/jpeg";
    auto second = session("second", "fp", 2);
    second.capture_time = "2024-01-01T00:00:00Z";
    auto other_device = session("other", "fp2", 3);
    other_device.name = "only-other.jpg";
    auto const store = store_with({ first, second, other_device });

    struct Case
    {
        char const* name;
        std::string_view device, file;
        std::uint64_t size;
        std::string_view hash;
        std::optional<std::string> expected;
    };
    auto const cases = std::vector<Case> {
        { "earlier of two equal ones", "fp", "IMG_0001.JPG", 10, "h", "first" },
        { "another device's session", "fp", "only-other.jpg", 10, "h", std::nullopt },
        { "same file from another device", "fp3", "IMG_0001.JPG", 10, "h", std::nullopt },
        { "name differs in case", "fp", "img_0001.jpg", 10, "h", std::nullopt },
        { "other size", "fp", "IMG_0001.JPG", 11, "h", std::nullopt },
        { "other hash", "fp", "IMG_0001.JPG", 10, "H", std::nullopt },
        { "device of the third", "fp2", "only-other.jpg", 10, "h", "other" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const found = find_resumable_session(store, c.device, c.file, c.size, c.hash);
        EXPECT_EQ(c.expected, found ? std::optional<std::string> { found->id } : std::nullopt);
    }
}

TEST_F(UploadsTest, ProgressIsUpdatedInTheListAndSaved)
{
    auto store = store_with({ session(upload_id("a"), "fp", 5), session(upload_id("b"), "fp", 5) });
    // clone_session returns a copy, so the edit made through find_session's pointer must not reach
    // it, as the check of 5 below confirms.
    auto const copy = clone_session(store, upload_id("b"));
    ASSERT_TRUE(copy);

    auto* in_list = find_session(store, upload_id("b"));
    ASSERT_NE(nullptr, in_list);
    in_list->last_progress = 99;
    ASSERT_TRUE(save_sessions(store));

    EXPECT_EQ(5u, copy->last_progress);
    // The lookup compares ids exactly: upload_id("B") starts "42" and cannot match the "62" of
    // "b".
    EXPECT_EQ(nullptr, find_session(store, upload_id("B")));
    EXPECT_EQ(std::nullopt, clone_session(store, upload_id("c")));
    auto const reloaded = load_sessions(file());
    ASSERT_TRUE(reloaded);
    // The order is kept on save, so index 1 is still "b" and holds the new progress.
    EXPECT_EQ(99u, reloaded->sessions[1].last_progress);
    EXPECT_EQ(5u, reloaded->sessions[0].last_progress);
}

TEST_F(UploadsTest, RemoveKeepsTheOrderAndWritesOnlyWhenSomethingWasRemoved)
{
    auto store = store_with({ session("a", "fp", 1), session("b", "fp", 1), session("c", "fp", 1) });
    // A hand-written file stands for the state on disk; it stays as it is unless the store writes.
    put("[ ]");

    // An unknown id is a success with no session and leaves the hand-written file untouched.
    auto const unknown = remove_session(store, "zz");
    ASSERT_TRUE(unknown) << unknown.error().text;
    EXPECT_EQ(std::nullopt, *unknown);
    EXPECT_EQ("[ ]", contents());

    auto const removed = remove_session(store, "b");
    ASSERT_TRUE(removed) << removed.error().text;
    ASSERT_TRUE(*removed);
    EXPECT_EQ("b", (*removed)->id);
    ASSERT_EQ(2u, store.sessions.size());
    EXPECT_EQ("a", store.sessions[0].id);
    EXPECT_EQ("c", store.sessions[1].id);
    // A real removal saves at once, so the hand-written text is replaced.
    EXPECT_NE("[ ]", contents());

    ASSERT_TRUE(remove_session(store, "a"));
    ASSERT_TRUE(remove_session(store, "c"));
    // A list emptied by removals is saved as a bare "[]".
    EXPECT_EQ("[]", contents());
}

TEST_F(UploadsTest, ExpiryCountsFromLastProgressAndKeepsTheBoundary)
{
    auto const now = std::uint64_t { 1'700'000'000 };
    // With now at 1,700,000,000, a session is expired only when it is strictly older than
    // SESSION_MAX_AGE: "older", one second past the limit, goes; "boundary", exactly at the limit,
    // stays; "future" stays. Expired sessions come back in list order.
    auto store = store_with({
        session(upload_id("older"), "fp", now - SESSION_MAX_AGE - 1),
        session(upload_id("boundary"), "fp", now - SESSION_MAX_AGE),
        session(upload_id("future"), "fp", now + 3600),
        session(upload_id("oldest"), "fp", 0),
        session(upload_id("fresh"), "fp", now),
    });
    // created_at of 0 would be far past the limit, so keeping "boundary" shows that only
    // last_progress is used.
    store.sessions[1].created_at = 0; // only the last progress counts

    auto const expired = expire_sessions(store, SESSION_MAX_AGE, now);
    ASSERT_TRUE(expired) << expired.error().text;
    ASSERT_EQ(2u, expired->size());
    EXPECT_EQ(upload_id("older"), (*expired)[0].id);
    EXPECT_EQ(upload_id("oldest"), (*expired)[1].id);
    ASSERT_EQ(3u, store.sessions.size());
    EXPECT_EQ(upload_id("boundary"), store.sessions[0].id);
    EXPECT_EQ(upload_id("future"), store.sessions[1].id);
    EXPECT_EQ(upload_id("fresh"), store.sessions[2].id);

    auto const reloaded = load_sessions(file());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(store.sessions, reloaded->sessions);
}

TEST_F(UploadsTest, ExpiryThatFindsNothingDoesNotWrite)
{
    auto store = store_with({ session("a", "fp", 10) });
    put("[ ]");
    // At 10 plus SESSION_MAX_AGE the only session sits exactly on the boundary, so nothing expires
    // and the file keeps its hand-written text.
    auto const expired = expire_sessions(store, SESSION_MAX_AGE, 10 + SESSION_MAX_AGE);
    ASSERT_TRUE(expired) << expired.error().text;
    EXPECT_TRUE(expired->empty());
    EXPECT_EQ(1u, store.sessions.size());
    EXPECT_EQ("[ ]", contents());
}

TEST_F(UploadsTest, FailedSavesKeepTheChangeInMemory)
{
    // A file where the data folder belongs makes every save fail before anything is written.
    ASSERT_TRUE(write_file(dir_ / "blocker", "x"));
    auto store = SessionStore { .path = dir_ / "blocker" / "sessions.json",
                                .sessions = { session("old", "fp", 0), session("kept", "fp", 50) } };

    // The save fails because "blocker" is a file, yet the new session stays appended as the third
    // entry.
    auto const created = create_upload_session(
        store, "fp",
        UploadRequest { .name = "n", .size = 1, .hash = "h", .capture_time = {}, .mime = {}, .album = {} });
    ASSERT_FALSE(created);
    ASSERT_EQ(3u, store.sessions.size());
    EXPECT_EQ("n", store.sessions[2].name);

    auto const removed = remove_session(store, "kept");
    ASSERT_FALSE(removed);
    EXPECT_EQ(nullptr, find_session(store, "kept"));

    // With a maximum age of 10 at time 100, "old" (progress 0) expires, while the new session's
    // progress is the current clock time, which is later than 100, so only it is left.
    auto const expired = expire_sessions(store, 10, 100);
    ASSERT_FALSE(expired);
    EXPECT_EQ(nullptr, find_session(store, "old"));
    EXPECT_EQ(1u, store.sessions.size());
    // None of the failed saves touched the blocking file.
    EXPECT_EQ("x", *read_file(dir_ / "blocker"));
}

} // namespace
} // namespace tessaron
