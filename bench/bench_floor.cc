// The floor of a phone's backup: the durable steps that storing one announced file takes, done
// with plain system calls and no network, for each file of a photo listing (the one bench_client
// photos reads). What is left when a server adds nothing of its own.
//
//   bench_floor FOLDER LIST [--syncs minimal|kept|all|NAME,NAME...] [--at-once N]
//
// Per file, in the order of the upload's road:
//   announcement: the write probe (the temporary folder, ".write-probe" written and removed), the
//     free space, the session appended and `sessions.json` rewritten through a sibling and a
//     rename, the empty temporary file created;
//   chunk: the temporary file's length checked, the file opened for appending, the bytes written
//     and hashed (BLAKE3) as they go, synced, closed;
//   filing: the hash compared, the file's head read for its date, the dated folder made, the
//     name checked free and the file moved there without replacing anything; the index entry
//     appended and the device's index file rewritten whole; the session removed and
//     `sessions.json` rewritten.
//
// The syncs, each by its name: temp (the temporary file: the only one the road itself names),
// session-new and session-new-folder (the session file and its folder at the announcement),
// dated-folder (the folder the file moved into), index and index-folder (the index file and its
// folder), session-removed and session-removed-folder (at the removal). "minimal" is temp alone;
// "all" the seven that the server synced before (all but session-removed-folder); "kept" the
// ones the server keeps: all but the two session folders.
//
// The source files are read into memory before each file's steps, outside the figures (a server
// gets the bytes from the network). With --at-once N, N threads take files from the list, each
// step under the lock its store would hold (the session list, the index), the syncs outside it.
// Prints per file "file I announce_ms 0 upload_ms MS" and at the end
// "files N failed F wall_seconds S cpu_seconds C".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "hash.h"
#include "photo_listing.h"

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(char const* what, std::string const& path)
{
    std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(1);
}

std::set<std::string> sync_names(std::string const& spec)
{
    if (spec == "minimal")
    {
        return { "temp" };
    }
    auto const all = std::set<std::string>{ "temp",  "session-new",  "session-new-folder", "dated-folder",
                                            "index", "index-folder", "session-removed" };
    if (spec == "all")
    {
        return all;
    }
    if (spec == "kept")
    {
        return { "temp", "session-new", "dated-folder", "index", "index-folder", "session-removed" };
    }
    auto names = std::set<std::string>{};
    auto split = std::istringstream{ spec };
    auto name = std::string{};
    while (std::getline(split, name, ','))
    {
        if (!all.contains(name) && name != "session-removed-folder")
        {
            std::fprintf(stderr, "unknown sync %s\n", name.c_str());
            std::exit(2);
        }
        names.insert(name);
    }
    return names;
}

class Floor
{
public:
    Floor(std::string folder, std::set<std::string> syncs) : root_{ std::move(folder) }, syncs_{ std::move(syncs) }
    {
        data_ = root_ + "/data";
        target_ = root_ + "/target";
        tmp_ = target_ + "/.tessaron-tmp";
        index_dir_ = data_ + "/index";
        for (auto const& dir : { root_, data_, index_dir_, target_, target_ + "/bench phone" })
        {
            make_dir(dir);
        }
    }

    // One file's steps; the bytes are in memory.
    void store(Photo const& photo, std::string const& bytes, std::size_t n)
    {
        // Announcement.
        make_dir(tmp_);
        write_new(tmp_ + "/.write-probe", "ok", false);
        ::unlink((tmp_ + "/.write-probe").c_str());
        struct statvfs fs_info
        {
        };
        if (::statvfs(target_.c_str(), &fs_info) != 0)
        {
            fail("statvfs", target_);
        }
        char id[33];
        std::snprintf(id, sizeof id, "%016zx%016lx", n, static_cast<unsigned long>(::getpid()));
        auto const session =
            std::string{ R"({"id":")" } + id +
            R"(","device_fp":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","name":")" + photo.name + R"(","size":)" +
            photo.size + R"(,"hash":")" + photo.hash +
            R"(","capture_time":"2026-05-01T10:00:00Z","mime":"image/jpeg","created_at":1777000000,"last_progress":1777000000})";
        {
            auto const lock = std::unique_lock{ sessions_lock_ };
            sessions_.emplace_back(id, session);
            save_sessions("session-new");
        }
        auto const temp = tmp_ + "/" + id;
        {
            auto const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
            {
                fail("create", temp);
            }
            ::close(fd);
        }

        // Chunk.
        struct stat st
        {
        };
        if (::stat(temp.c_str(), &st) != 0 || st.st_size != 0)
        {
            fail("stat", temp);
        }
        auto const fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
        {
            fail("open", temp);
        }
        auto hasher = tessaron::FileHasher{};
        hasher.update(std::as_bytes(std::span{ bytes }));
        write_all(fd, bytes, temp);
        sync_fd(fd, "temp", temp);
        ::close(fd);
        auto const hash = hasher.finish();

        // Filing.
        if (hash != photo.hash)
        {
            std::fprintf(stderr, "hash mismatch for %s\n", photo.name.c_str());
            std::exit(1);
        }
        {
            auto const head_fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
            char head[4096];
            if (head_fd < 0 || ::read(head_fd, head, sizeof head) < 0)
            {
                fail("read", temp);
            }
            ::close(head_fd);
        }
        auto const year = target_ + "/bench phone/2026";
        auto const month = year + "/2026-05";
        make_dir(year);
        make_dir(month);
        auto const stored = month + "/" + photo.name;
        if (::access(stored.c_str(), F_OK) == 0)
        {
            std::fprintf(stderr, "%s exists\n", stored.c_str());
            std::exit(1);
        }
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, stored.c_str(), RENAME_NOREPLACE) != 0)
        {
            fail("rename", stored);
        }
        sync_folder(month, "dated-folder");
        {
            auto const lock = std::unique_lock{ index_lock_ };
            if (!index_.empty())
            {
                index_ += ',';
            }
            index_ += R"({"name":")" + photo.name + R"(","size":)" + photo.size + R"(,"hash":")" + photo.hash +
                      R"(","stored_path":")" + stored + R"(","capture_time":"2026-05-01T10:00:00Z"})";
            write_atomic(index_dir_ + "/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.json",
                         { R"({"entries":[)", index_, "]}" }, "index");
        }
        {
            auto const lock = std::unique_lock{ sessions_lock_ };
            std::erase_if(sessions_, [&](auto const& s) { return s.first == id; });
            save_sessions("session-removed");
        }
    }

private:
    bool synced(std::string const& name) const
    {
        return syncs_.contains(name);
    }

    static void make_dir(std::string const& path)
    {
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        {
            fail("mkdir", path);
        }
    }

    static void write_all(int fd, std::string_view bytes, std::string const& path)
    {
        while (!bytes.empty())
        {
            auto const n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0)
            {
                fail("write", path);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void sync_fd(int fd, std::string const& name, std::string const& path) const
    {
        if (synced(name) && ::fdatasync(fd) != 0)
        {
            fail("fdatasync", path);
        }
    }

    void sync_folder(std::string const& folder, std::string const& name) const
    {
        if (!synced(name))
        {
            return;
        }
        auto const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
        {
            fail("fsync", folder);
        }
        ::close(fd);
    }

    void write_new(std::string const& path, std::string_view bytes, bool sync) const
    {
        auto const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
        {
            fail("create", path);
        }
        write_all(fd, bytes, path);
        if (sync && ::fdatasync(fd) != 0)
        {
            fail("fdatasync", path);
        }
        ::close(fd);
    }

    // The sibling written (synced as `name` tells), renamed over the target, the folder synced
    // as "<name>-folder" tells.
    void write_atomic(std::string const& target, std::initializer_list<std::string_view> pieces,
                      std::string const& name)
    {
        auto const tmp = target + ".tmp";
        auto const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
        {
            fail("create", tmp);
        }
        for (auto const piece : pieces)
        {
            write_all(fd, piece, tmp);
        }
        sync_fd(fd, name, tmp);
        ::close(fd);
        if (::rename(tmp.c_str(), target.c_str()) != 0)
        {
            fail("rename", target);
        }
        sync_folder(target.substr(0, target.rfind('/')), name + "-folder");
    }

    void save_sessions(std::string const& name)
    {
        text_.clear();
        text_ += '[';
        for (auto const& [id, session] : sessions_)
        {
            if (text_.size() > 1)
            {
                text_ += ',';
            }
            text_ += session;
        }
        text_ += ']';
        write_atomic(data_ + "/sessions.json", { text_ }, name);
    }

    std::string root_, data_, target_, tmp_, index_dir_;
    std::set<std::string> syncs_;
    std::mutex sessions_lock_;
    std::vector<std::pair<std::string, std::string>> sessions_;
    std::string text_;
    std::mutex index_lock_;
    std::string index_; // the entries' text between "[" and "]"
};

std::string read_whole(std::string const& path)
{
    auto in = std::ifstream{ path, std::ios::binary };
    auto bytes = std::string{ std::istreambuf_iterator<char>{ in }, {} };
    if (!in && !in.eof())
    {
        fail("read", path);
    }
    return bytes;
}

double thread_cpu_seconds()
{
    auto ts = timespec{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s FOLDER LIST [--syncs minimal|kept|all|NAME,...] [--at-once N]\n", argv[0]);
        return 2;
    }
    auto spec = std::string{ "kept" };
    auto at_once = 1;
    for (int i = 3; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--syncs") == 0)
        {
            spec = argv[i + 1];
        }
        else if (std::strcmp(argv[i], "--at-once") == 0)
        {
            at_once = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    auto const photos = read_photos(argv[2]);
    if (photos.empty())
    {
        std::fprintf(stderr, "no files in %s\n", argv[2]);
        return 2;
    }
    auto floor = Floor{ argv[1], sync_names(spec) };
    auto times = std::vector<double>(photos.size());
    auto next = std::atomic<std::size_t>{ 0 };
    auto cpu_total = std::atomic<double>{ 0 };
    auto wall_total = std::atomic<double>{ 0 };
    // One file's steps, timed; reading its source is left out of both figures.
    auto const store = [&](std::size_t n)
    {
        auto const bytes = read_whole(photos[n].file);
        auto const c0 = thread_cpu_seconds();
        auto const t0 = Clock::now();
        floor.store(photos[n], bytes, n);
        times[n] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        cpu_total.fetch_add(thread_cpu_seconds() - c0);
    };
    auto const worker = [&]
    {
        for (auto n = next++; n < photos.size(); n = next++)
        {
            store(n);
        }
    };
    // Reading the sources is left out of the CPU figure and, one file at a time, of the wall time
    // (the files' own times added up); with several at once the run's wall time counts, the
    // reads overlapping the other threads' steps.
    auto const wall0 = Clock::now();
    if (at_once == 1)
    {
        for (std::size_t n = 0; n < photos.size(); ++n)
        {
            store(n);
            wall_total.fetch_add(times[n] / 1000);
        }
    }
    else
    {
        auto threads = std::vector<std::jthread>{};
        for (int i = 0; i < at_once; ++i)
        {
            threads.emplace_back(worker);
        }
        threads.clear();
        wall_total = std::chrono::duration<double>(Clock::now() - wall0).count();
    }
    for (std::size_t n = 0; n < photos.size(); ++n)
    {
        std::printf("file %zu announce_ms 0 upload_ms %.3f\n", n, times[n]);
    }
    std::printf("files %zu failed 0 wall_seconds %.4f cpu_seconds %.4f\n", photos.size(), wall_total.load(),
                cpu_total.load());
    return 0;
}
