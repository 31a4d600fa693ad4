/*
 * Tests the POSIX platform layer. It covers known folders from XDG variables, free space, moves
 * and copies that never replace an existing name, opens that refuse a link swapped in after a
 * check, whole-file reads, appends of many pieces in one call, copies that check the length read,
 * random bytes and interfaces, the descriptors a started program inherits, and the base64
 * encoders. Each fixture test works in the temporary folder `dir_`. `EnvGuard` sets a variable, or
 * unsets it when given `std::nullopt`, around the calls that read it.
 */
#include "platform/os.h"
#include "platform/processes.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "encoding.h"
#include "files.h"
#include "hash.h"
#include "test_support.h"

namespace tessaron::platform
{
namespace
{

using tessaron::testing::EnvGuard;

class PlatformTest : public tessaron::testing::TempDirTest
{
};

TEST_F(PlatformTest, KnownFoldersFollowTheXdgVariables)
{
    // With `XDG_CONFIG_HOME` unset, the roaming folder falls back to `$HOME/.config`, while the
    // set `XDG_DATA_HOME` is used as given.
    auto const home = EnvGuard{ "HOME", (dir_ / "home").string() };
    auto const config = EnvGuard{ "XDG_CONFIG_HOME", std::nullopt };
    auto const data = EnvGuard{ "XDG_DATA_HOME", (dir_ / "data").string() };
    EXPECT_EQ(dir_ / "home" / ".config", known_folder(KnownFolder::RoamingAppData));
    EXPECT_EQ(dir_ / "data", known_folder(KnownFolder::LocalAppData));
    EXPECT_EQ(dir_ / "home", known_folder(KnownFolder::Profile));
    EXPECT_EQ(dir_ / "home" / "Pictures", known_folder(KnownFolder::Pictures));

    std::filesystem::create_directories(dir_ / "home" / ".config");
    // The config file is read on each call; `$HOME` inside its value is expanded, and the comment
    // line is skipped.
    std::ofstream{ dir_ / "home" / ".config" / "user-dirs.dirs" } << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(dir_ / "home" / "Bilder", known_folder(KnownFolder::Pictures));

    // A relative `XDG_CONFIG_HOME` is ignored, giving the `$HOME/.config` default again.
    auto const relative = EnvGuard{ "XDG_CONFIG_HOME", "relative/path" };
    EXPECT_EQ(dir_ / "home" / ".config", known_folder(KnownFolder::RoamingAppData));
}

// The free space is the volume's; what the environment holds changes nothing.
TEST_F(PlatformTest, AvailableBytesIsTheVolumesAndFailsForMissingPaths)
{
    // The override variable is set only to show that `available_bytes` ignores it.
    auto const o = EnvGuard{ "TESSARON_FREE_SPACE_OVERRIDE", "1234" };
    auto const bytes = available_bytes(dir_);
    ASSERT_TRUE(bytes);
    EXPECT_NE(1234u, *bytes);
    auto const space = std::filesystem::space(dir_);
    // Other programs write meanwhile; the two readings are close, not equal.
    auto const difference = *bytes > space.available ? *bytes - space.available : space.available - *bytes;
    // 64 << 20 is 64 MiB, room for other writers between the two readings.
    EXPECT_LT(difference, std::uint64_t{ 64 } << 20);
    EXPECT_FALSE(available_bytes(dir_ / "missing"));
}

// The moves and the copy that file a photo never replace what is at the target name, whatever
// form it has, and leave the source as it was: the error kind is AlreadyExists.
TEST_F(PlatformTest, FilePrimitivesNeverReplaceAnExistingName)
{
    namespace fs = std::filesystem;
    using Primitive = IoResult<void> (*)(fs::path const&, fs::path const&);
    struct Operation
    {
        char const* name;
        Primitive run;
    };
    struct Target
    {
        char const* name;
        std::function<void(fs::path const&)> make;
        std::function<void(fs::path const&)> check; // the target is as it was made
    };
    // The link-and-unlink path is tested directly so it is covered even where the no-replace flag
    // works.
    auto const operations = std::vector<Operation>{
        { "no-replace rename", &rename_no_replace },
        { "link and unlink (file systems without the no-replace flag)", &rename_no_replace_by_link },
        { "exclusive copy", &copy_file_exclusive },
    };
    auto const targets = std::vector<Target>{
        { "a file", [](fs::path const& p) { std::ofstream{ p } << "stored"; },
          [](fs::path const& p)
          {
              EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
              EXPECT_EQ("stored", tessaron::testing::read_text(p));
          } },
        { "a dangling link", [](fs::path const& p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
          [](fs::path const& p)
          {
              EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
              EXPECT_EQ(p.parent_path() / "nowhere", fs::read_symlink(p));
              EXPECT_FALSE(fs::exists(p.parent_path() / "nowhere"));
          } },
        { "a link to a file", [](fs::path const& p)
          {
              std::ofstream{ p.parent_path() / "linked" } << "linked";
              fs::create_symlink(p.parent_path() / "linked", p);
          },
          [](fs::path const& p)
          {
              EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
              // The linked file keeps its text, so nothing was written through the link.
              EXPECT_EQ("linked", tessaron::testing::read_text(p.parent_path() / "linked"));
          } },
        { "an empty folder", [](fs::path const& p) { fs::create_directory(p); },
          [](fs::path const& p)
          {
              EXPECT_TRUE(fs::is_directory(fs::symlink_status(p)));
              EXPECT_TRUE(fs::is_empty(p));
          } },
    };
    // Three operations onto four target kinds give twelve cases, each in a freshly rebuilt folder.
    for (auto const& op : operations)
    {
        for (auto const& target : targets)
        {
            SCOPED_TRACE(std::string{ op.name } + " onto " + target.name);
            auto const folder = dir_ / "case";
            fs::remove_all(folder);
            fs::create_directories(folder);
            auto const source = folder / "source.jpg";
            std::ofstream{ source } << "new photo";
            auto const to = folder / "IMG_0001.jpg";
            target.make(to);

            auto const result = op.run(source, to);
            ASSERT_FALSE(result);
            EXPECT_EQ(IoErrorKind::AlreadyExists, result.error().kind) << result.error().text;
            target.check(to);
            // A failed move must not consume or alter the source.
            EXPECT_EQ("new photo", tessaron::testing::read_text(source));
        }
    }
}

// A name in a folder that others may write into is checked first and opened later: swapped for a
// link in between, it is still refused by the open itself, and the file the link leads to is
// neither read nor changed.
TEST_F(PlatformTest, NameSwappedForALinkBetweenItsCheckAndItsOpenIsRefused)
{
    namespace fs = std::filesystem;
    struct Case
    {
        char const* name;
        std::function<IoResult<void>(fs::path const&)> open;
    };
    auto const cases = std::vector<Case>{
        { "read",
          [](fs::path const& p) -> IoResult<void>
          {
              auto file = InputFile::open(p, Links::Refuse);
              return file ? IoResult<void>{} : Unexpected{ file.error() };
          } },
        { "append",
          [](fs::path const& p) -> IoResult<void>
          {
              auto file = AppendFile::open(p, Links::Refuse);
              return file ? file->append("appended") : Unexpected{ file.error() };
          } },
        { "truncate",
          [](fs::path const& p)
          {
              return truncate_file(p, 0, Links::Refuse);
          } },
        { "hash",
          [](fs::path const& p) -> IoResult<void>
          {
              auto hash = hash_file(p, Links::Refuse);
              return hash ? IoResult<void>{} : Unexpected{ hash.error() };
          } },
    };
    // The link target lies outside the shared folder; it is rewritten each case so a change by one
    // case cannot hide in the next.
    auto const outside = dir_ / "outside";
    auto const name = dir_ / "shared" / "upload";
    fs::create_directories(name.parent_path());
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream{ outside } << "not to be touched";
        fs::remove(name);
        std::ofstream{ name } << "upload";
        // This is the check step; the swap happens only afterwards, when the operation reaches its
        // open.
        ASSERT_TRUE(regular_file_length(name, Links::Refuse));
        auto swapped = false;
        auto const swap =
            tessaron::testing::FileStepGuard{ [&](FileStep step, fs::path const& path)
                                              {
                                                  // The hook fires for every file step; it acts once,
                                                  // only at the opening of this name.
                                                  if (step == FileStep::Opening && path == name && !swapped)
                                                  {
                                                      swapped = true;
                                                      fs::remove(name);
                                                      fs::create_symlink(outside, name);
                                                  }
                                              } };
        auto const opened = c.open(name);
        // Proves the operation reached its open step for this path, so the refusal below comes
        // from that open.
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(opened);
        // ELOOP is what an open that refuses to follow a final symlink reports on Linux.
        EXPECT_EQ(IoError::from_errno(ELOOP).text, opened.error().text);
        EXPECT_EQ("not to be touched", tessaron::testing::read_text(outside));
    }
}

// A copy takes exactly the length the source had when it was opened. A sysfs file announces a
// length of 4096 bytes and holds fewer: the copy fails, leaves nothing behind and keeps the source.
TEST_F(PlatformTest, ReadFileTakesTheWholeFileWhateverSizeItAnnounces)
{
    // Sizes around 4096 and a 3 MiB file check that reads spanning buffer boundaries lose and add
    // nothing.
    for (auto const size : { std::size_t{ 0 }, std::size_t{ 1 }, std::size_t{ 4095 }, std::size_t{ 4096 },
                             std::size_t{ 4097 }, std::size_t{ 3 << 20 } })
    {
        SCOPED_TRACE(size);
        auto content = std::string(size, '\0');
        for (auto i = std::size_t{ 0 }; i < size; ++i)
        {
            // Varied bytes, zero included, so a truncated or misplaced read does not match.
            content[i] = static_cast<char>(i * 131 + i / 251);
        }
        auto const path = dir_ / ("file-" + std::to_string(size));
        tessaron::testing::write_text(path, content);
        auto const read = read_file(path);
        ASSERT_TRUE(read) << read.error().text;
        // `EXPECT_TRUE` with `==` avoids printing megabytes of binary text on failure.
        EXPECT_TRUE(*read == content);
    }
    // A file of /proc announces a length of 0 and holds more.
    auto const status = read_file("/proc/self/status");
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    EXPECT_NE(std::string::npos, status->find("VmRSS:"));
    // A folder cannot be read as a file.
    auto const folder = read_file(dir_);
    ASSERT_FALSE(folder);
    // The error code carries the errno, here EISDIR.
    EXPECT_EQ(EISDIR, folder.error().code.value());
}

TEST_F(PlatformTest, PiecesAppendedInOneCallLandInTheirOrder)
{
    // More pieces than one system call takes, empty ones among them, and one that fails.
    auto pieces = std::vector<std::string>{};
    auto expected = std::string{};
    for (auto i = 0; i < 150; ++i)
    {
        // Every seventh piece, from i = 3, is empty (21 of them); the rest have 1 + (i × 97 mod
        // 5000) bytes of one letter, e.g. 98 for i = 1.
        pieces.push_back(i % 7 == 3 ? std::string{} : std::string(static_cast<std::size_t>(1 + i * 97 % 5000), static_cast<char>('a' + i % 26)));
        expected += pieces.back();
    }
    auto const path = dir_ / "pieces";
    {
        auto file = AppendFile::create(path);
        ASSERT_TRUE(file) << file.error().text;
        ASSERT_TRUE(file->append("head:"));
        auto const appended = file->append(std::span<std::string const>{ pieces });
        ASSERT_TRUE(appended) << appended.error().text;
        // An empty span appends nothing and still succeeds.
        ASSERT_TRUE(file->append(std::span<std::string const>{}));
        ASSERT_TRUE(file->close());
        // After `close` the descriptor is gone, so the append fails with EBADF instead of writing.
        auto const closed = file->append(std::span<std::string const>{ pieces });
        ASSERT_FALSE(closed);
        EXPECT_EQ(EBADF, closed.error().code.value());
    }
    // The file object's scope has ended before the file is read back.
    auto const read = read_file(path);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(*read == "head:" + expected);
}

TEST_F(PlatformTest, CopyThatGetsFewerBytesThanTheSourceHadFails)
{
    namespace fs = std::filesystem;
    auto source = std::optional<fs::path>{};
    auto ec = std::error_code{};
    // Looks for a sysfs file whose stated size is 4096 but whose content is shorter and not empty.
    for (auto const& entry : fs::directory_iterator{ "/sys/kernel", ec })
    {
        auto const text = tessaron::testing::read_text(entry.path());
        if (entry.is_regular_file(ec) && fs::file_size(entry.path(), ec) == 4096 && !text.empty() &&
            text.size() < 4096)
        {
            source = entry.path();
            break;
        }
    }
    if (!source)
    {
        GTEST_SKIP() << "no sysfs file in /sys/kernel announces more than it holds here";
    }
    auto const copy = dir_ / "copy";
    auto const result = copy_file_exclusive(*source, copy);
    ASSERT_FALSE(result) << *source;
    EXPECT_NE(std::string::npos, result.error().text.find("copy incomplete")) << result.error().text;
    // `symlink_status` counts any entry at the copy's name, so even a dangling link left behind
    // would fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    EXPECT_TRUE(fs::exists(*source));

    // A regular file is copied whole.
    std::ofstream{ dir_ / "whole" } << std::string(200'000, 'w');
    // A regular file is copied whole, so the length check refuses only short reads.
    ASSERT_TRUE(copy_file_exclusive(dir_ / "whole", dir_ / "whole copy"));
    EXPECT_EQ(std::string(200'000, 'w'), tessaron::testing::read_text(dir_ / "whole copy"));
}

TEST_F(PlatformTest, RandomBytesAndInterfaces)
{
    auto a = std::array<std::byte, 32>{};
    auto b = std::array<std::byte, 32>{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two draws of 32 bytes are expected never to match.
    EXPECT_NE(a, b);
    auto const interfaces = ipv4_interfaces();
    // Loopback is the one interface expected on every machine.
    EXPECT_TRUE(std::any_of(interfaces.begin(), interfaces.end(), [](auto const& i) { return i.loopback; }));
    EXPECT_TRUE(local_utc_offset(std::chrono::system_clock::now()));
}

// A started program holds its standard streams and nothing else of this process, not even the
// descriptors opened without close-on-exec; marking every descriptor sets the flag on those.
TEST_F(PlatformTest, StartedProgramsGetOnlyTheirStandardStreams)
{
    int leaky[2] = { -1, -1 };
    // Flags 0 and a socket made without `SOCK_CLOEXEC` leave these descriptors without
    // close-on-exec, so only the start itself can keep them from the child.
    ASSERT_EQ(0, ::pipe2(leaky, 0));
    auto const socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    for (auto const streams : { ChildStreams::Null, ChildStreams::Inherited })
    {
        SCOPED_TRACE(streams == ChildStreams::Null ? "null" : "inherited");
        auto const pid_file = dir_ / "pid";
        std::filesystem::remove(pid_file);
        // The pid goes to a temporary name and is moved into place, so the reader never sees a
        // half-written file; `exec` makes `sleep` take over the shell's process and descriptors.
        ASSERT_TRUE(start_detached({ "/bin/sh", "-c",
                                     "echo $$ > " + (dir_ / "pid.tmp").string() + " && mv " +
                                         (dir_ / "pid.tmp").string() + " " + pid_file.string() + " && exec sleep 30" },
                                   streams));
        auto pid = 0;
        // Polls for up to 500 × 20 ms = 10 s.
        for (auto waited = 0; waited < 500 && pid == 0; ++waited)
        {
            std::ifstream{ pid_file } >> pid;
            std::this_thread::sleep_for(std::chrono::milliseconds{ 20 });
        }
        ASSERT_GT(pid, 0);
        auto const proc = std::filesystem::path{ "/proc" } / std::to_string(pid);
        auto ec = std::error_code{};
        // Waits until the process runs `sleep`, so the listed descriptors are those after the
        // exec.
        for (auto waited = 0; waited < 500 && std::filesystem::read_symlink(proc / "exe", ec).filename() != "sleep";
             ++waited)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds{ 20 });
        }
        auto held = std::map<int, std::string>{};
        for (auto const& entry : std::filesystem::directory_iterator{ proc / "fd" })
        {
            held[std::stoi(entry.path().filename().string())] =
                std::filesystem::read_symlink(entry.path(), ec).string();
        }
        ::kill(pid, SIGKILL);
        // The child holds exactly 0, 1 and 2, not the pipe or the socket.
        ASSERT_EQ((std::vector<int>{ 0, 1, 2 }),
                  [&]
                  {
                      auto numbers = std::vector<int>{};
                      for (auto const& [number, target] : held)
                      {
                          numbers.push_back(number);
                      }
                      return numbers;
                  }());
        for (auto const number : { 0, 1, 2 })
        {
            auto const ours = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(number), ec).string();
            // With `Inherited` the child's streams lead where this process's do; with `Null` all
            // three lead to /dev/null.
            EXPECT_EQ(streams == ChildStreams::Null ? std::string{ "/dev/null" } : ours, held[number]) << number;
        }
    }
    // Only absolute program paths are started; a relative name is refused even when it would
    // resolve.
    EXPECT_FALSE(start_detached({ "sh", "-c", "true" }, ChildStreams::Null)) << "a program by a relative name";
    EXPECT_FALSE(start_detached({ (dir_ / "missing").string() }, ChildStreams::Null));

    // Before marking, the pipe and socket still lack the flag, so the clean list above is the
    // start's doing.
    for (auto const descriptor : { leaky[0], leaky[1], socket })
    {
        EXPECT_EQ(0, ::fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    }
    mark_descriptors_close_on_exec();
    for (auto const descriptor : { leaky[0], leaky[1], socket })
    {
        EXPECT_NE(0, ::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) << descriptor;
        ::close(descriptor);
    }
}

TEST(EncodingTest, Base64FormsRoundTripAndRejectNonCanonicalText)
{
    // Four bytes take 6 characters unpadded or 8 with padding; the URL form uses '-' and '_' where
    // the standard form uses '+' and '/'.
    auto const text = std::string_view{ "\xfb\xff\x00\x01", 4 };
    EXPECT_EQ("-_8AAQ", base64url_encode(as_bytes(text)));
    EXPECT_EQ("+/8AAQ==", base64_encode(as_bytes(text)));
    EXPECT_EQ(4u, base64url_decode("-_8AAQ")->size());
    EXPECT_EQ(4u, base64_decode("+/8AAQ==")->size());
    // 4 bytes are 32 bits and 6 characters carry 36, so the last character's 4 spare bits must be
    // zero.
    EXPECT_FALSE(base64url_decode("-_8AAR")); // unused bits set
    EXPECT_FALSE(base64url_decode("-_8AAQ=="));
    EXPECT_FALSE(base64url_decode("+/8AAQ"));
    // A single character carries 6 bits, not a whole byte.
    EXPECT_FALSE(base64url_decode("A"));
    EXPECT_EQ("", base64url_encode({}));
}

} // namespace
} // namespace tessaron::platform
