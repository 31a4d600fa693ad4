/*
 * Tests IndexStore and its free helpers (parse_device_index, device_index_text,
 * list_index_devices), which keep each device's list of IndexEntry records as JSON in a file named
 * after the device key inside an index folder. A TempDirTest fixture gives each test a scratch
 * folder, and helpers write raw file text behind the store's back, read it back and build entries.
 * The tests fix the parser's error texts and which problem it reports first, and the compact
 * byte-exact output. They also cover the store's per-key cache: loaded at first use, kept over
 * later file changes, and read again after a parse or read error. Further tests cover lookups by
 * name, size and hash, and the tracking of unsaved entries between saves.
 */
#include "config.h"
#include "files.h"
#include "index.h"
#include "test_support.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessaron
{
namespace
{

// Default device key for the tests; it becomes the file stem, so the file is index_dir_ / KEY +
// ".json".
constexpr std::string_view KEY = "q2XDkW8Qp3f0lBvYcR7u1nHsZtKaEjM9oGxLwNiPdFe";

class IndexTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The index folder is only named here, not created, so tests can check that reading a
        // device with no file creates nothing.
        index_dir_ = dir_ / "index";
    }

    // The path the store is expected to use for a key: the key text with ".json" added.
    std::filesystem::path file(std::string_view key = KEY) const
    {
        return index_dir_ / (std::string{ key } + ".json");
    }

    // Writes raw text in place of the store, creating the folder first because SetUp leaves it
    // absent.
    void put(std::string_view text, std::string_view key = KEY) const
    {
        ASSERT_TRUE(create_dirs(index_dir_));
        ASSERT_TRUE(write_file(file(key), text));
    }

    // On a failed read this records a non-fatal failure and returns an empty string, so the
    // caller's comparison still runs and shows a readable difference.
    std::string contents(std::string_view key = KEY) const
    {
        auto bytes = read_file(file(key));
        EXPECT_TRUE(bytes) << bytes.error().text;
        return bytes ? *bytes : std::string{};
    }

    // stored_path is derived from size, e.g. size 2 gives "/t/2", which is what the expected file
    // texts below contain; both optional fields are empty, so they are left out when written.
    static IndexEntry entry(std::string name, std::uint64_t size, std::string hash)
    {
        return IndexEntry{ .name = std::move(name),
                           .size = size,
                           .hash = std::move(hash),
                           .stored_path = "/t/" + std::to_string(size),
                           .capture_time = std::nullopt,
                           .album = std::nullopt };
    }

    std::filesystem::path index_dir_;
};

TEST_F(IndexTest, ReadsTheFileByItsRules)
{
    struct Case
    {
        char const* name;
        std::string_view text;
        // Number of entries expected when the text is readable; unused for the error cases.
        std::size_t count;
        std::string_view error; // part of the error text when unreadable
    };
    // Column numbers point at the last character read before the problem, e.g.
    // {"entries":[{"size":"x" ends at column 23, the closing quote of "x". The error reported is
    // the earliest one in the text, whatever its kind: a type error at column 21 wins over a later
    // trailing comma, and a syntax error at column 25 wins over a later wrong entry.
    // 18446744073709551615 is the largest u64, so adding one is refused.
    auto const cases = std::vector<Case>{
        { "empty object", "{}", 0, {} },
        { "empty list", R"({"entries":[]})", 0, {} },
        { "white space around", "\n {\"entries\" : [ ] }\r\n", 0, {} },
        { "extra keys", R"({"v":2,"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p","x":{}}]})", 1, {} },
        { "nulls for the optional keys",
          R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p","capture_time":null,"album":null}]})",
          1,
          {} },
        { "largest size",
          R"({"entries":[{"name":"n","size":18446744073709551615,"hash":"h","stored_path":"/p"}]})",
          1,
          {} },
        { "no stored_path", R"({"entries":[{"name":"n","size":1,"hash":"h"}]})", 0, "missing field `stored_path`" },
        { "no name", R"({"entries":[{"size":1,"hash":"h","stored_path":"/p"}]})", 0, "missing field `name`" },
        { "zero bytes", "", 0, "EOF while parsing a value at line 1 column 0" },
        { "array at top", "[]", 0, "invalid type: sequence, expected struct DeviceIndex" },
        { "entries not a list", R"({"entries":{}})", 0, "invalid type: map, expected a sequence" },
        { "entries null", R"({"entries":null})", 0, "invalid type: null, expected a sequence" },
        { "entry not an object", R"({"entries":["a"]})", 0, "invalid type: string \"a\", expected struct IndexEntry" },
        { "null hash", R"({"entries":[{"name":"n","size":1,"hash":null,"stored_path":"/p"}]})", 0,
          "invalid type: null, expected a string" },
        { "album not a text", R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p","album":1}]})", 0,
          "invalid type: integer `1`, expected a string" },
        { "negative size", R"({"entries":[{"name":"n","size":-5,"hash":"h","stored_path":"/p"}]})", 0,
          "invalid value: integer `-5`, expected u64" },
        { "size beyond 64 bits",
          R"({"entries":[{"name":"n","size":18446744073709551616,"hash":"h","stored_path":"/p"}]})", 0,
          "expected u64" },
        { "fractional size", R"({"entries":[{"name":"n","size":1.5,"hash":"h","stored_path":"/p"}]})", 0,
          "invalid type: floating point `1.5`, expected u64" },
        { "entries twice", R"({"entries":[],"entries":[]})", 0, "duplicate field `entries`" },
        { "key twice in an entry", R"({"entries":[{"name":"n","name":"m"}]})", 0, "duplicate field `name`" },
        { "text after the object", "{} {}", 0, "trailing characters at line 1 column 4" },
        { "first problem in the text, not in declared order", R"({"entries":[{"size":"x","hash":1}]})", 0,
          "invalid type: string \"x\", expected u64 at line 1 column 23" },
        { "wrong size before a missing hash", R"({"entries":[{"name":"n","size":"x"}]})", 0,
          "invalid type: string \"x\", expected u64" },
        { "nested value for a text", R"({"entries":[{"name":{"a":[1]},"size":1,"hash":"h","stored_path":"/p"}]})", 0,
          "invalid type: map, expected a string" },
        { "second entry wrong", R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p"},{"name":"n"}]})",
          0, "missing field `size`" },
        { "wrong entry before a syntax error", R"({"entries":[{"name":1}],})", 0,
          "invalid type: integer `1`, expected a string at line 1 column 21" },
        { "syntax error before a wrong entry", R"({"entries":[{"name":"n",}{"name":1}]})", 0, "at line 1 column 25" },
        { "wrong entry before a key twice", R"({"entries":[1,{"name":"a","name":"b"}]})", 0,
          "invalid type: integer `1`, expected struct IndexEntry at line 1 column 13" },
        { "key twice before a wrong entry", R"({"entries":[{"name":"a","name":"b"},1]})", 0,
          "duplicate field `name` at line 1 column 30" },
        // Skipped members are read for their syntax only, as unknown keys are skipped.
        { "key twice deep in a skipped member", R"({"x":[{"a":1,"a":2}],"entries":[]})", 0, {} },
    };
    // Each case rewrites the same file and uses a fresh store, because a store keeps the list it
    // read per key and would otherwise answer with the first case's list.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        put(c.text);
        auto store = IndexStore{ index_dir_ };
        // A success holds a pointer to the store's cached list, hence the double dereference.
        auto const entries = store.device_index(KEY);
        if (c.error.empty())
        {
            ASSERT_TRUE(entries) << entries.error().text;
            EXPECT_EQ(c.count, (*entries)->size());
        }
        else
        {
            ASSERT_FALSE(entries);
            // Every parse failure has kind InvalidData; the text is matched as a substring so the
            // location suffix can be left out of the case.
            EXPECT_EQ(IoErrorKind::InvalidData, entries.error().kind);
            EXPECT_NE(std::string::npos, entries.error().text.find(c.error)) << entries.error().text;
        }
    }
}

TEST_F(IndexTest, ReadsEveryField)
{
    // The escaped quotes in stored_path must come back unescaped; the second entry has album null
    // and no capture_time, and both read as nullopt.
    put(R"({"entries":[{"name":"a.jpg","size":3,"hash":"h1","stored_path":"/t/a \"x\".jpg",)"
        R"("capture_time":"2024-05-01T10:00:00Z","album":"Urlaub"},)"
        R"({"name":"b.jpg","size":4,"hash":"h2","stored_path":"/t/b.jpg","album":null}]})");
    auto store = IndexStore{ index_dir_ };
    auto const entries = store.device_index(KEY);
    ASSERT_TRUE(entries) << entries.error().text;
    ASSERT_EQ(2u, (*entries)->size());
    EXPECT_EQ((IndexEntry{ .name = "a.jpg",
                           .size = 3,
                           .hash = "h1",
                           .stored_path = "/t/a \"x\".jpg",
                           .capture_time = "2024-05-01T10:00:00Z",
                           .album = "Urlaub" }),
              (**entries)[0]);
    EXPECT_EQ(std::nullopt, (**entries)[1].album);
    EXPECT_EQ(std::nullopt, (**entries)[1].capture_time);
}

TEST_F(IndexTest, WritesTheCompactFormByteForByte)
{
    auto const cases = std::vector<std::pair<char const*, std::string_view>>{
        { "no entries", R"({"entries":[]})" },
        { "all keys and none",
          R"({"entries":[{"name":"a.jpg","size":3,"hash":"h1","stored_path":"C:\\Bilder\\2024\\a.jpg",)"
          R"("capture_time":"2024-05-01T10:00:00Z","album":"Ä \"b\""},)"
          R"({"name":"b\u0007.jpg","size":0,"hash":"h2","stored_path":"/t/b.jpg"}]})" },
    };
    for (auto const& [name, text] : cases)
    {
        SCOPED_TRACE(name);
        put(text);
        auto store = IndexStore{ index_dir_ };
        ASSERT_TRUE(store.device_index(KEY));
        // Deleting the file before saving shows that the bytes written come from the cached list,
        // not from a copy of the old file.
        ASSERT_TRUE(std::filesystem::remove(file()));
        ASSERT_TRUE(store.save_device_index(KEY));
        EXPECT_EQ(text, contents());
    }
}

TEST_F(IndexTest, WritesAndReadsBackAListLargerThanOnePiece)
{
    // Long texts with characters to escape, so that pieces end inside entries.
    auto entries = std::vector<IndexEntry>{};
    // 3000 long entries, so the written file spans several pieces and piece boundaries fall inside
    // entries and escapes.
    for (auto i = 0; i < 3000; ++i)
    {
        // The name holds quotes to escape; size is i*4099, e.g. i=2 gives 8198; the hash is i
        // zero-padded to 43 digits, e.g. i=7 gives 42 zeros then 7.
        auto e = entry(fmt::format("IMG_{:05}\"{}\".jpg", i, i % 7), static_cast<std::uint64_t>(i) * 4099,
                       fmt::format("{:043}", i));
        // A backslash and 120 'p' characters make each entry long and give another escape in every
        // entry.
        e.stored_path = fmt::format("/home/user/Pictures/Tessaron/Phone \\ {}/2026/{:02}/IMG_{:05}.jpg",
                                    std::string(120, 'p'), i % 12 + 1, i);
        // Even i get a capture_time and multiples of 3 get an album, so i=6 has both and i=1 has
        // neither, covering every mix of present and absent optional keys.
        if (i % 2 == 0)
        {
            e.capture_time = "2026-05-01T10:00:00Z";
        }
        if (i % 3 == 0)
        {
            // Non-ASCII text plus a tab, which must be written escaped.
            e.album = "Ürlaub\t";
        }
        entries.push_back(std::move(e));
    }
    auto store = IndexStore{ index_dir_ };
    ASSERT_TRUE(store.replace_index_entries(KEY, entries));
    auto const text = contents();
    // Checks the text really is larger than three pieces, so the piecewise write path is used.
    ASSERT_GT(text.size(), 3 * AtomicWrite::PIECE);
    // The file must match the free serializer's output for the same list byte for byte.
    EXPECT_EQ(*device_index_text(DeviceIndex{ entries }), text);
    // The temporary file used while writing must be gone after a successful write.
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

    // A new store has no cache, so this read comes from disk and proves the round trip.
    auto reread = IndexStore{ index_dir_ };
    auto const read = reread.read_device_index(KEY);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(entries, **read);
}

// A name holding the byte 0xff is not valid UTF-8, so serializing fails with InvalidData before
// the file is replaced, and no temporary file is left behind.
TEST_F(IndexTest, ATextThatCannotBeWrittenLeavesTheFileAsItWas)
{
    auto store = IndexStore{ index_dir_ };
    ASSERT_TRUE(store.record_index_entry(KEY, entry("n", 1, "h")));
    auto const before = contents();
    auto bad = entry("n\xff", 2, "h");
    auto const recorded = store.record_index_entry(KEY, bad);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(IoErrorKind::InvalidData, recorded.error().kind);
    EXPECT_EQ(before, contents());
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(IndexTest, ExtraKeysAndNullsAreGoneAfterTheNextSave)
{
    // Unknown keys, the version key and the null album are not kept in the parsed entries, so the
    // rewrite after the next record drops them.
    put(R"({"version":2,"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p","album":null,"x":1}]})");
    auto store = IndexStore{ index_dir_ };
    ASSERT_TRUE(store.record_index_entry(KEY, entry("m", 2, "g")));
    EXPECT_EQ(R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p"},)"
              R"({"name":"m","size":2,"hash":"g","stored_path":"/t/2"}]})",
              contents());
}

// A device without a file reads as an empty list, not as an error. Neither reading nor a lookup
// creates the folder; the first record creates both folder and file.
TEST_F(IndexTest, DeviceWithoutAFileIsEmptyAndNothingIsWritten)
{
    auto store = IndexStore{ index_dir_ };
    auto const entries = store.device_index(KEY);
    ASSERT_TRUE(entries) << entries.error().text;
    EXPECT_TRUE((*entries)->empty());
    auto const found = store.find_index_entry(KEY, "n", 1, "h");
    ASSERT_TRUE(found);
    EXPECT_EQ(std::nullopt, *found);
    EXPECT_FALSE(std::filesystem::exists(index_dir_));

    ASSERT_TRUE(store.record_index_entry(KEY, entry("n", 1, "h")));
    EXPECT_EQ(R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/t/1"}]})", contents());
}

TEST_F(IndexTest, RecordingTheSameFileTwiceKeepsOneEntryAndWritesOnce)
{
    auto store = IndexStore{ index_dir_ };
    // Entries are identified by name, size and hash together.
    ASSERT_TRUE(store.record_index_entry(KEY, entry("n", 1, "h")));
    // From now on the file stays as written here unless the store writes it.
    put("{ }");
    // Same identity but different stored_path and album: recording it changes nothing and writes
    // nothing, and the first entry's "/t/1" stays.
    auto again = entry("n", 1, "h");
    again.stored_path = "/elsewhere";
    again.album = "A";
    ASSERT_TRUE(store.record_index_entry(KEY, again));
    EXPECT_EQ("{ }", contents());
    EXPECT_EQ(1u, (*store.device_index(KEY))->size());
    EXPECT_EQ("/t/1", (**store.device_index(KEY))[0].stored_path);

    // Each of these differs from the first entry in one of the three identity fields, including
    // letter case, so each one is added: 1 + 3 = 4.
    ASSERT_TRUE(store.record_index_entry(KEY, entry("n", 2, "h")));
    ASSERT_TRUE(store.record_index_entry(KEY, entry("n", 1, "H")));
    ASSERT_TRUE(store.record_index_entry(KEY, entry("N", 1, "h")));
    EXPECT_EQ(4u, (*store.device_index(KEY))->size());

    auto const found = store.find_index_entry(KEY, "n", 1, "H");
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ("H", (*found)->hash);
    // A fresh store reads 4 entries from disk, so those writes replaced "{ }" with the whole
    // cached list.
    auto reread = IndexStore{ index_dir_ };
    EXPECT_EQ(4u, (*reread.device_index(KEY))->size());
}

TEST_F(IndexTest, FindsTheFirstOfManyAndSeesChangesMadeInPlace)
{
    // Two entries with the same name, size and hash, then many others.
    auto text = std::string{ R"({"entries":[{"name":"dup","size":5,"hash":"d","stored_path":"/first"},)"
                             R"({"name":"dup","size":5,"hash":"d","stored_path":"/second"})" };
    for (auto i = 0; i < 2000; ++i)
    {
        text += R"(,{"name":"IMG_)" + std::to_string(i) + R"(.jpg","size":1,"hash":"h","stored_path":"/t/1"})";
    }
    put(text + "]}");
    auto store = IndexStore{ index_dir_ };
    auto const find = [&](std::string const& name, std::uint64_t size, std::string const& hash)
    {
        auto const found = store.find_index_entry(KEY, name, size, hash);
        EXPECT_TRUE(found);
        return found && *found ? std::optional{ (*found)->stored_path } : std::nullopt;
    };
    // Of two entries with the same identity, the first in the list is returned.
    EXPECT_EQ(std::filesystem::path{ "/first" }, find("dup", 5, "d"));
    // The same list behind a key the fast reader does not know: read by the event reader, whose
    // table is built at the first lookup instead of during the read.
    {
        auto other = text;
        // Inserts "extra":[1], in front of the first entry's stored_path (a replace of length 0),
        // giving the first entry a key the fast reader does not know.
        other.replace(other.find(R"("stored_path":"/first")"), 0, R"("extra":[1],)");
        // Stored under its own key "other", so it has its own file and cache.
        put(other + "]}", "other");
        auto slow = IndexStore{ index_dir_ };
        auto const found = slow.find_index_entry("other", "dup", 5, "d");
        ASSERT_TRUE(found && *found);
        EXPECT_EQ("/first", (*found)->stored_path);
        // The last of the 2002 entries is found too, so the table built at lookup covers the whole
        // list.
        auto const last = slow.find_index_entry("other", "IMG_1999.jpg", 1, "h");
        ASSERT_TRUE(last && *last);
    }
    EXPECT_EQ(std::filesystem::path{ "/t/1" }, find("IMG_1999.jpg", 1, "h"));
    // A size or name that does not match gives a successful empty answer, not an error.
    EXPECT_EQ(std::nullopt, find("IMG_1999.jpg", 2, "h"));
    EXPECT_EQ(std::nullopt, find("IMG_2000.jpg", 1, "h"));
    auto const read = store.read_device_index(KEY);
    ASSERT_TRUE(read);
    EXPECT_EQ(2002u, (*read)->size());
    // Reading does not merge duplicates: the second "dup" stays at index 1.
    EXPECT_EQ(std::filesystem::path{ "/second" }, (**read)[1].stored_path);

    // A change through the list handed out is what the next lookup sees.
    auto const list = store.device_index(KEY);
    ASSERT_TRUE(list);
    (**list)[0].name = "renamed";
    (**list).push_back(entry("added", 7, "a"));
    // Renaming the first "dup" makes the lookup find the second one, so lookups follow edits made
    // through the list handed out rather than a copy taken earlier.
    EXPECT_EQ(std::filesystem::path{ "/second" }, find("dup", 5, "d"));
    EXPECT_EQ(std::filesystem::path{ "/first" }, find("renamed", 5, "d"));
    EXPECT_EQ(std::filesystem::path{ "/t/7" }, find("added", 7, "a"));
    // Already present through the push_back above, so only "new" is added: 2002 + 1 + 1 = 2004.
    ASSERT_TRUE(store.record_index_entry(KEY, entry("added", 7, "a")));
    ASSERT_TRUE(store.record_index_entry(KEY, entry("new", 8, "n")));
    EXPECT_EQ(std::filesystem::path{ "/t/8" }, find("new", 8, "n"));
    EXPECT_EQ(2004u, (*store.device_index(KEY))->size());
}

TEST_F(IndexTest, TheCachedListWinsOverLaterChangesOfTheFile)
{
    put(R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/a"}]})");
    auto store = IndexStore{ index_dir_ };
    ASSERT_TRUE(store.device_index(KEY));
    // The store has already cached the first text, so this change of the file is not seen.
    put(R"({"entries":[{"name":"other","size":9,"hash":"z","stored_path":"/o"}]})");

    auto const found = store.find_index_entry(KEY, "other", 9, "z");
    ASSERT_TRUE(found);
    EXPECT_EQ(std::nullopt, *found);
    // The save writes the cached list plus the new entry, overwriting the text put on disk after
    // the read.
    ASSERT_TRUE(store.record_index_entry(KEY, entry("b", 2, "h")));
    EXPECT_EQ(R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/a"},)"
              R"({"name":"b","size":2,"hash":"h","stored_path":"/t/2"}]})",
              contents());
}

TEST_F(IndexTest, AnUnreadableFileIsReadAgainAtTheNextUse)
{
    // An entry without stored_path makes the file unreadable.
    put(R"({"entries":[{"name":"n","size":1,"hash":"h"}]})");
    auto store = IndexStore{ index_dir_ };
    auto const first = store.record_index_entry(KEY, entry("x", 1, "h"));
    ASSERT_FALSE(first);
    // Column 44 is the entry's closing brace, where the missing field is noticed.
    EXPECT_EQ("missing field `stored_path` at line 1 column 44", first.error().text);
    // The failed read is not cached: the lookup reads the file again and fails again, and the file
    // is left untouched.
    EXPECT_FALSE(store.find_index_entry(KEY, "n", 1, "h"));
    EXPECT_EQ(R"({"entries":[{"name":"n","size":1,"hash":"h"}]})", contents());

    // Once the file is repaired, the next use reads it successfully.
    put(R"({"entries":[{"name":"n","size":1,"hash":"h","stored_path":"/p"}]})");
    auto const found = store.find_index_entry(KEY, "n", 1, "h");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_TRUE(*found);
}

TEST_F(IndexTest, ReadErrorsOtherThanAMissingFileAreReturnedAndNotCached)
{
    // A folder at the file's path makes reading fail with an error other than NotFound.
    ASSERT_TRUE(create_dirs(file()));
    auto store = IndexStore{ index_dir_ };
    auto const entries = store.device_index(KEY);
    ASSERT_FALSE(entries);
    EXPECT_NE(IoErrorKind::NotFound, entries.error().kind);

    std::filesystem::remove(file());
    // After removing the folder the read succeeds with an empty list, so the earlier error was not
    // cached.
    EXPECT_TRUE(store.device_index(KEY));
}

TEST_F(IndexTest, FailedSaveKeepsTheChangeAndTheNextSaveWritesEverything)
{
    auto store = IndexStore{ index_dir_ };
    ASSERT_TRUE(store.device_index(KEY));
    // A regular file where the index folder should be makes every save fail.
    ASSERT_TRUE(write_file(index_dir_, "not a folder"));
    ASSERT_FALSE(store.record_index_entry(KEY, entry("a", 1, "h")));
    // The entry stays in the cached list although its save failed.
    EXPECT_EQ(1u, (*store.device_index(KEY))->size());
    // Listed, but not in the file: not to be answered as stored, nor listed in a manifest.
    EXPECT_TRUE(store.is_unsaved(KEY, "a", 1, "h"));
    // saved_prefix counts the leading entries known to be in the file; none are after the failed
    // save.
    EXPECT_EQ(0u, store.saved_prefix(KEY));
    // A re-sort's list keeps it unsaved.
    auto moved = entry("a", 1, "h");
    moved.stored_path = "/t/moved";
    // The replacing list has an entry with the same identity at another path; it is still unsaved.
    ASSERT_TRUE(store.set_index_entries(KEY, { moved }));
    EXPECT_TRUE(store.is_unsaved(KEY, "a", 1, "h"));
    EXPECT_EQ(0u, store.saved_prefix(KEY));

    // Removing the blocking file lets the next save create the folder.
    std::filesystem::remove(index_dir_);
    // One save writes the earlier unsaved entry and the new one, then all entries count as saved.
    ASSERT_TRUE(store.record_index_entry(KEY, entry("b", 2, "h")));
    EXPECT_EQ(R"({"entries":[{"name":"a","size":1,"hash":"h","stored_path":"/t/moved"},)"
              R"({"name":"b","size":2,"hash":"h","stored_path":"/t/2"}]})",
              contents());
    EXPECT_FALSE(store.is_unsaved(KEY, "a", 1, "h"));
    EXPECT_FALSE(store.is_unsaved(KEY, "b", 2, "h"));
    EXPECT_EQ(2u, store.saved_prefix(KEY));

    // An entry added while a save is being written is not held by that save.
    ASSERT_TRUE(store.add_index_entry(KEY, entry("c", 3, "h")));
    // The change count taken before the save starts marks what that save holds; mark_saved with it
    // covers only those entries.
    auto const written = store.change_count(KEY);
    // The pending save's contents are fixed here; an entry added afterwards is not in it and stays
    // unsaved after commit.
    auto file = store.begin_device_save(KEY);
    ASSERT_TRUE(file);
    ASSERT_TRUE(store.add_index_entry(KEY, entry("d", 4, "h")));
    ASSERT_TRUE(file->commit());
    store.mark_saved(KEY, written);
    EXPECT_FALSE(store.is_unsaved(KEY, "c", 3, "h"));
    EXPECT_TRUE(store.is_unsaved(KEY, "d", 4, "h"));
    EXPECT_EQ(3u, store.saved_prefix(KEY));
}

TEST_F(IndexTest, KeyGivenTwiceInACompleteEntryIsRefused)
{
    // The fast reader sees every entry before the event reader words the error; a complete entry
    // must not let a repeated key through with one of its values.
    auto const complete =
        std::string{ R"("name":"n","size":1,"hash":"h","stored_path":"/p","capture_time":"c","album":"a")" };
    // Each key is repeated once, before or after an otherwise complete entry; capture_time is
    // repeated as null.
    auto const repeats = std::vector<std::pair<std::string, std::string>>{
        { "name", R"("n2")" },      { "size", "2" },       { "hash", R"("h2")" }, { "stored_path", R"("/q")" },
        { "capture_time", "null" }, { "album", R"("b")" },
    };
    for (auto const& [key, value] : repeats)
    {
        for (auto const first : { true, false })
        {
            SCOPED_TRACE(key + (first ? " before the entry" : " after the entry"));
            auto const repeated = fmt::format(R"("{}":{})", key, value);
            auto const body = first ? repeated + "," + complete : complete + "," + repeated;
            // Doubled braces are literal braces in fmt, e.g. key size placed first gives
            // {"entries":[{"size":2,"name":"n",...}]}.
            auto const text = fmt::format(R"({{"entries":[{{{}}}]}})", body);
            auto const read = parse_device_index(text);
            ASSERT_FALSE(read) << text;
            EXPECT_EQ(IoErrorKind::InvalidData, read.error().kind);
            EXPECT_NE(std::string::npos, read.error().text.find(fmt::format("duplicate field `{}`", key)))
                << read.error().text;
        }
    }
}

TEST_F(IndexTest, EscapedSurrogatesMustPair)
{
    struct Case
    {
        char const* name;
        std::string_view escaped; // the name's text in the file
        std::string_view read;    // the name read, or empty when the file is unreadable
        std::string_view error;   // part of the error text when unreadable
    };
    auto const cases = std::vector<Case>{
        { "a pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", {} },
        { "a lone low surrogate",
          R"(\udc00)",
          {},
          "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00' at line 1 "
          "column 27" },
        { "a lone low surrogate after text",
          R"(IMG\udfff.jpg)",
          {},
          "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF" },
        { "a low surrogate before a high one",
          R"(\udc00\ud800)",
          {},
          "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF" },
        { "a high surrogate alone", R"(\ud800)", {}, "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF" },
        { "a high surrogate before a letter",
          R"(\ud800\u0041)",
          {},
          "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The name's escaped text is placed into an otherwise valid single entry, so only the name
        // can fail.
        auto const text =
            fmt::format(R"({{"entries":[{{"name":"{}","size":1,"hash":"h","stored_path":"/p"}}]}})", c.escaped);
        auto const read = parse_device_index(text);
        if (c.error.empty())
        {
            ASSERT_TRUE(read) << read.error().text;
            ASSERT_EQ(1u, read->entries.size());
            EXPECT_EQ(c.read, read->entries[0].name);
        }
        else
        {
            ASSERT_FALSE(read) << text;
            EXPECT_EQ(IoErrorKind::InvalidData, read.error().kind);
            EXPECT_NE(std::string::npos, read.error().text.find(c.error)) << read.error().text;
        }
    }
}

TEST_F(IndexTest, ReplaceDropsTheOldListAlsoWhenItWasNeverRead)
{
    // The old file is never read before the replace, yet none of its entries are kept.
    put(R"({"entries":[{"name":"old","size":1,"hash":"h","stored_path":"/old"}]})");
    auto store = IndexStore{ index_dir_ };
    ASSERT_TRUE(store.replace_index_entries(KEY, { entry("new", 5, "h") }));
    EXPECT_EQ(R"({"entries":[{"name":"new","size":5,"hash":"h","stored_path":"/t/5"}]})", contents());
    ASSERT_EQ(1u, (*store.device_index(KEY))->size());

    // An empty replacement writes the empty list form, not an absent file.
    ASSERT_TRUE(store.replace_index_entries(KEY, {}));
    EXPECT_EQ(R"({"entries":[]})", contents());
    EXPECT_TRUE((*store.device_index(KEY))->empty());
}

TEST_F(IndexTest, SavingAnUnreadDeviceWritesAnEmptyList)
{
    auto store = IndexStore{ index_dir_ };
    // With no file and no cached list, saving creates the folder and writes an empty list.
    ASSERT_TRUE(store.save_device_index(KEY));
    EXPECT_EQ(R"({"entries":[]})", contents());
}

TEST_F(IndexTest, KeysThatAreNoSingleFileNameAreRefused)
{
    // The sub folder exists so "sub/x" would reach a real folder, and outside.json sits where
    // "../outside" would lead.
    ASSERT_TRUE(create_dirs(dir_ / "index" / "sub"));
    ASSERT_TRUE(write_file(dir_ / "outside.json", R"({"entries":[]})"));
    auto const cases = std::vector<std::pair<char const*, std::string>>{
        { "empty", "" },
        { "dot", "." },
        { "dot dot", ".." },
        { "parent folder", "../outside" },
        { "sub folder", "sub/x" },
        { "backslash", "a\\b" },
        { "nul", std::string{ "a\0b", 3 } },
    };
    for (auto const& [name, key] : cases)
    {
        SCOPED_TRACE(name);
        // A fresh store per key, so no cached state carries over between cases.
        auto store = IndexStore{ index_dir_ };
        auto const error_of = [](auto const& result)
        {
            // A call that succeeds yields a default IoError in place of an error, so the checks
            // below compare that instead.
            return result ? IoError{} : result.error();
        };
        for (auto const& error : {
                 error_of(store.device_index(key)),
                 error_of(store.find_index_entry(key, "n", 1, "h")),
                 error_of(store.record_index_entry(key, entry("n", 1, "h"))),
                 error_of(store.save_device_index(key)),
                 error_of(store.replace_index_entries(key, { entry("n", 1, "h") })),
             })
        {
            EXPECT_EQ(IoErrorKind::InvalidInput, error.kind);
            EXPECT_NE(std::string::npos, error.text.find("device key")) << error.text;
        }
    }
    // The file outside the index folder is left as it was.
    EXPECT_EQ(R"({"entries":[]})", *read_file(dir_ / "outside.json"));
    auto names = std::vector<std::string>{};
    // Lists every path under the scratch folder to show that no operation created a file or
    // folder.
    for (auto const& e : std::filesystem::recursive_directory_iterator{ dir_ })
    {
        names.push_back(std::filesystem::relative(e.path(), dir_).string());
    }
    std::ranges::sort(names);
    EXPECT_EQ((std::vector<std::string>{ "index", "index/sub", "outside.json" }), names);
}

TEST_F(IndexTest, ListsTheStemsOfJsonFilesOnly)
{
    // A folder named folder.json is listed, so listing goes by name only, not by file type.
    ASSERT_TRUE(create_dirs(index_dir_ / "folder.json"));
    // Only "a.json" qualifies among these: the suffix is matched case-sensitively and exactly, an
    // empty stem is skipped, and so is the name with non-UTF-8 bytes.
    for (auto const* name : { "a.json", "b.JSON", "c.json.tmp", "readme.txt", ".json", "\xff\xfe.json", "x.jsonx" })
    {
        ASSERT_TRUE(write_file(index_dir_ / name, "{}"));
    }
    auto keys = list_index_devices(index_dir_);
    std::ranges::sort(keys);
    EXPECT_EQ((std::vector<std::string>{ "a", "folder" }), keys);

    // A missing folder, or a path that is a file, gives an empty list rather than an error.
    EXPECT_TRUE(list_index_devices(dir_ / "missing").empty());
    EXPECT_TRUE(list_index_devices(index_dir_ / "a.json").empty());
}

} // namespace
} // namespace tessaron
