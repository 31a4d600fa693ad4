// Uploads a handful of files through a real client (curl) while the test server is killed with
// SIGKILL again and again at moments drawn from a seeded generator: in the middle of a chunk, just
// after the last byte, while the file is being filed, while a state file is being written, and
// after plain delays. After every kill the server is started again on the same data folder and the
// client resumes as a phone would. Afterwards every file must be filed exactly once and byte-exact,
// every state file must parse, and nothing in the target folder may have been lost or replaced.
//
// The same run with the backend replaced instead of killed (released, waited for, started again on
// the same data folder, as a settings change does) checks that a stopped server is a fence: after
// every replacement the index lists every filed file and no session is left for one.
//
// The seed is printed; TESSARON_CRASH_SEED replays its files and draws (where the kills land still
// depends on timing).

#include "devices.h"
#include "files.h"
#include "hash.h"
#include "index.h"
#include "json.h"
#include "resort.h"
#include "server_test_support.h"
#include "test_support.h"
#include "storage.h"
#include "uploads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessaron
{
namespace
{

using tessaron::testing::shell_quote;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int KILLS = 20;
constexpr std::uint64_t CHUNK = 1024 * 1024;
// Slow enough that a kill can land inside a chunk, fast enough to keep the run short.
constexpr auto UPLOAD_RATE = "24M";
constexpr int REQUEST_CAP = 600;

std::string tail(std::string const& text, std::size_t n = 4000)
{
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// With `input` (a socket), the program's standard input is that socket; else /dev/null.
pid_t spawn(std::vector<std::string> args, fs::path const& out, fs::path const& err, bool append_err, int input = -1)
{
    auto argv = std::vector<char*>{};
    for (auto& arg : args)
    {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    auto actions = posix_spawn_file_actions_t{};
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
    {
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    }
    else
    {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | (append_err ? O_APPEND : O_TRUNC),
                                     0600);
    auto pid = pid_t{ -1 };
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The BLAKE3 hash of a file as b3sum computes it: hex, and the 43-character base64url text.
struct Hashes
{
    std::string hex;
    std::string text;
};

std::string b3sum_hex(fs::path const& path)
{
    auto hex = testing::run_capture("b3sum --no-names " + shell_quote(path.string())).output;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' '))
    {
        hex.pop_back();
    }
    return hex;
}

Hashes b3sum(fs::path const& path)
{
    return { b3sum_hex(path), testing::b3sum_base64url(path) };
}

// The test server of one data folder; every start logs into the same file.
class Server
{
public:
    // With a `prefix` (a program and its arguments) that program runs the server.
    Server(fs::path data, fs::path logs, std::vector<std::string> extra_args = {}, std::vector<std::string> prefix = {})
        : data_{ std::move(data) }, logs_{ std::move(logs) }, extra_args_{ std::move(extra_args) }, prefix_{ std::move(
                                                                                                        prefix) }
    {
    }
    ~Server()
    {
        kill();
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // Starts it and waits for its ready line; false (with the reason in `error`) when it fails.
    bool start(std::string& error)
    {
        ++starts_;
        out_ = logs_ / ("ready-" + std::to_string(starts_));
        lines_ = 0;
        close_input();
        int ends[2] = { -1, -1 };
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        {
            error = "no socket for the server's input";
            return false;
        }
        input_ = ends[1];
        auto args = std::vector<std::string>{ std::string{ TESSARON_TOOLS_DIR } + "/tessaron-test-server",
                                              "--data-dir", data_.string(), "--bind", "127.0.0.1" };
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        args.insert(args.begin(), prefix_.begin(), prefix_.end());
        pid_ = spawn(std::move(args), out_, logs_ / "server.log", true, ends[0]);
        ::close(ends[0]);
        if (pid_ <= 0)
        {
            error = "could not spawn the server";
            return false;
        }
        return ready(error);
    }

    // Has the running server replace its backend and waits for the new one's line; false (with
    // the reason in `error`) when that fails or the old server did not end in time.
    bool replace(std::string& error)
    {
        auto const command = std::string{ "replace\n" };
        if (::send(input_, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size()))
        {
            error = "the replace command could not be sent";
            return false;
        }
        if (!ready(error))
        {
            return false;
        }
        if (!stopped_)
        {
            error = "the old server did not end in time";
            return false;
        }
        return true;
    }

    // Sends one command line to its standard input.
    bool send(std::string const& line)
    {
        auto const command = line + "\n";
        return ::send(input_, command.data(), command.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(command.size());
    }

    // The next line of its standard output, once it is there whole.
    std::optional<std::string> try_line()
    {
        auto const text = testing::read_text(out_);
        auto begin = std::size_t{ 0 };
        for (auto i = 0; i < lines_ && begin != std::string::npos; ++i)
        {
            begin = text.find('\n', begin);
            begin = begin == std::string::npos ? begin : begin + 1;
        }
        auto const end = begin == std::string::npos ? begin : text.find('\n', begin);
        if (end == std::string::npos)
        {
            return std::nullopt;
        }
        ++lines_;
        return text.substr(begin, end - begin);
    }

    void kill()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        close_input();
    }

    bool alive()
    {
        if (pid_ <= 0)
        {
            return false;
        }
        auto status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            pid_ = -1;
            return false;
        }
        return true;
    }

    [[nodiscard]] int port() const
    {
        return port_;
    }
    [[nodiscard]] std::string const& token() const
    {
        return token_;
    }
    [[nodiscard]] std::string log() const
    {
        return testing::read_text(logs_ / "server.log");
    }

private:
    // Waits for the next line of its standard output: a ready line with port and pairing token.
    bool ready(std::string& error)
    {
        auto const deadline = Clock::now() + 60s;
        while (Clock::now() < deadline)
        {
            if (auto const text = try_line())
            {
                auto const line = json::parse(*text);
                if (!line || !line->contains("port"))
                {
                    error = "not a ready line: " + *text;
                    return false;
                }
                port_ = (*line)["port"].get<int>();
                token_ = (*line)["pairing"]["token"].get<std::string>();
                stopped_ = line->value("stopped", true);
                return true;
            }
            if (!alive())
            {
                error = "the server ended at its start: " + tail(log());
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        error = "no ready line in time";
        return false;
    }

    void close_input()
    {
        if (input_ >= 0)
        {
            ::close(input_);
            input_ = -1;
        }
    }

    fs::path data_;
    fs::path logs_;
    std::vector<std::string> extra_args_;
    std::vector<std::string> prefix_;
    fs::path out_;
    int lines_ = 0;
    int input_ = -1;
    pid_t pid_ = -1;
    int port_ = 0;
    int starts_ = 0;
    std::string token_;
    bool stopped_ = true;
};

// How a request is cut off at its moment.
enum class Interruption
{
    Kill,    // SIGKILL, then a new process on the same data folder
    Replace, // the backend is replaced inside the running process
};

enum class Folder
{
    Temp,
    Data,
    Index,
};

struct FsEvent
{
    Folder folder;
    std::uint32_t mask;
    std::string name;
};

// inotify watches on the temporary folder and the state folders, added once they exist.
class Watcher
{
public:
    Watcher() : fd_{ ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) } {}
    ~Watcher()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Watcher(Watcher const&) = delete;
    Watcher& operator=(Watcher const&) = delete;

    void watch(fs::path const& folder, Folder kind)
    {
        if (std::ranges::any_of(folders_, [&](auto const& entry) { return entry.second == kind; }))
        {
            return;
        }
        auto const wd = ::inotify_add_watch(fd_, folder.c_str(),
                                            IN_MODIFY | IN_CREATE | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE);
        if (wd >= 0)
        {
            folders_[wd] = kind;
        }
    }

    // The events that arrive within the time (none when it runs out).
    std::vector<FsEvent> poll(std::chrono::milliseconds limit)
    {
        auto events = std::vector<FsEvent>{};
        auto p = pollfd{ fd_, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        {
            return events;
        }
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        for (;;)
        {
            auto const n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0)
            {
                break;
            }
            for (auto offset = std::size_t{ 0 }; offset < static_cast<std::size_t>(n);)
            {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer.data() + offset);
                if (auto const it = folders_.find(event->wd); it != folders_.end())
                {
                    events.push_back({ it->second, event->mask, event->len > 0 ? std::string{ event->name } : "" });
                }
                offset += sizeof(inotify_event) + event->len;
            }
        }
        return events;
    }

    void drain()
    {
        while (!poll(0ms).empty())
        {
        }
    }

private:
    int fd_;
    std::map<int, Folder> folders_;
};

// Holds every open of a file in one folder until it is let through: the opening process waits in
// the kernel meanwhile (fanotify permission events, which need CAP_SYS_ADMIN), so that a kill lands
// exactly at that step of its work. Closing the hold lets whatever it still holds through.
class OpenHold
{
public:
    explicit OpenHold(fs::path const& folder)
        : fd_{ ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE) }
    {
        if (fd_ >= 0 &&
            ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
        {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenHold()
    {
        for (auto const held : held_)
        {
            answer(held);
        }
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    OpenHold(OpenHold const&) = delete;
    OpenHold& operator=(OpenHold const&) = delete;

    [[nodiscard]] bool ready() const
    {
        return fd_ >= 0;
    }

    // Waits until a file of this name is being opened and holds that open (till the hold is
    // closed); every other open goes through at once. False when none came in time.
    bool hold(std::string_view name, Clock::duration limit)
    {
        alignas(fanotify_event_metadata) std::array<char, 4096> buffer{};
        for (auto const deadline = Clock::now() + limit; Clock::now() < deadline;)
        {
            auto p = pollfd{ fd_, POLLIN, 0 };
            if (::poll(&p, 1, 10) <= 0)
            {
                continue;
            }
            auto n = ::read(fd_, buffer.data(), buffer.size());
            auto found = false;
            for (auto const* event = reinterpret_cast<fanotify_event_metadata const*>(buffer.data());
                 n > 0 && FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n))
            {
                if (event->fd < 0)
                {
                    continue; // the queue overflowed: no open waits for this one
                }
                auto path = std::array<char, 4096>{};
                auto const link = fmt::format("/proc/self/fd/{}", event->fd);
                auto const length = ::readlink(link.c_str(), path.data(), path.size() - 1);
                if (!found && length > 0 &&
                    fs::path{ std::string{ path.data(), static_cast<std::size_t>(length) } }.filename() == name)
                {
                    found = true;
                    held_.push_back(event->fd);
                    continue;
                }
                answer(event->fd);
            }
            if (found)
            {
                return true;
            }
        }
        return false;
    }

private:
    void answer(int event_fd) const
    {
        auto const response = fanotify_response{ .fd = event_fd, .response = FAN_ALLOW };
        [[maybe_unused]] auto const written = ::write(fd_, &response, sizeof response);
        ::close(event_fd);
    }

    int fd_;
    std::vector<int> held_;
};

// A tmpfs of its own size at a folder, mounted in a mount namespace of its own that a sleeping
// process holds: a program run through prefix() sees the tmpfs there, the test reaches it through
// seen() (the folder as the holder sees it), and everyone else sees the folder below it.
class PrivateTmpfs
{
public:
    PrivateTmpfs(fs::path folder, std::string const& size, fs::path const& logs) : folder_{ std::move(folder) }
    {
        pid_ = spawn({ "unshare", "--mount", "--propagation", "private", "sleep", "600" }, logs / "ns-out",
                     logs / "ns-err", false);
        auto const own = fs::read_symlink("/proc/self/ns/mnt");
        auto ec = std::error_code{};
        for (auto const deadline = Clock::now() + 10s; pid_ > 0 && Clock::now() < deadline;)
        {
            auto const theirs = fs::read_symlink(fmt::format("/proc/{}/ns/mnt", pid_), ec);
            if (!ec && theirs != own)
            {
                auto command = std::string{};
                for (auto const& arg : prefix())
                {
                    command += shell_quote(arg) + " ";
                }
                command += "mount -t tmpfs -o size=" + size + " tmpfs " + shell_quote(folder_.string()) + " 2>&1";
                auto const mounted = testing::run_capture(command);
                ready_ = mounted.status == 0;
                error_ = mounted.output;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
        error_ = "no mount namespace of its own: " + testing::read_text(logs / "ns-err");
    }
    ~PrivateTmpfs()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateTmpfs(PrivateTmpfs const&) = delete;
    PrivateTmpfs& operator=(PrivateTmpfs const&) = delete;

    [[nodiscard]] bool ready() const
    {
        return ready_;
    }
    [[nodiscard]] std::string const& error() const
    {
        return error_;
    }
    [[nodiscard]] std::vector<std::string> prefix() const
    {
        return { "nsenter", "--target", std::to_string(pid_), "--mount", "--" };
    }
    [[nodiscard]] fs::path seen(fs::path const& path) const
    {
        return fs::path{ fmt::format("/proc/{}/root", pid_) } / path.relative_path();
    }

    // Fills the tmpfs up to its last byte; false when it never became full.
    bool fill() const
    {
        auto const fd = ::open(seen(folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            return false;
        }
        auto const block = std::string(64 * 1024, '\0');
        // A short write takes the last room; the next one finds none.
        while (::write(fd, block.data(), block.size()) > 0)
        {
        }
        auto const full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

    // Room again.
    void empty_filler() const
    {
        fs::remove(seen(folder_ / "filler"));
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string error_;
};

enum class Moment
{
    MidChunk,      // once the temporary file holds some of the chunk's bytes
    AfterLastByte, // a few hundred microseconds after the file is complete: the hash check
    Filing,        // the moment the temporary file leaves its folder
    StateWrite,    // the n-th state file write of the request begins
    Delay,         // a plain delay after the request started
};

constexpr std::array<char const*, 5> MOMENT_NAMES = { "mid-chunk", "after-last-byte", "filing", "state-write",
                                                      "delay" };

struct Trigger
{
    Moment moment = Moment::Delay;
    std::uint64_t value = 0; // bytes into the chunk, microseconds, or the n-th write
};

struct Upload
{
    std::string name;
    fs::path source;
    std::uint64_t size = 0;
    Hashes hash;
    std::optional<std::string> capture_time;
    std::string expected_folder; // below the device folder
    std::optional<std::string> id;
    std::uint64_t offset = 0;
    bool ask_status = false;
    bool done = false;
};

struct Answer
{
    int status = 0; // 0 when no HTTP answer came
    std::string body;
    std::string headers;
};

std::optional<std::uint64_t> header_number(std::string const& headers, std::string_view name)
{
    auto lower = headers;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto const at = lower.find(std::string{ name } + ":");
    if (at == std::string::npos)
    {
        return std::nullopt;
    }
    return std::strtoull(lower.c_str() + at + name.size() + 1, nullptr, 10);
}

// A state file's content, checked by python3's json module and by our own readers.
std::string state_file_problems(fs::path const& data)
{
    auto problems = std::string{};
    auto files = std::vector<fs::path>{ data / "config.json", data / "paired_devices.json" };
    if (fs::exists(data / "sessions.json"))
    {
        files.push_back(data / "sessions.json");
    }
    if (fs::exists(data / "index"))
    {
        for (auto const& entry : fs::directory_iterator{ data / "index" })
        {
            if (entry.path().extension() == ".json")
            {
                files.push_back(entry.path());
                auto const text = read_file(entry.path());
                if (!text || !parse_device_index(*text))
                {
                    problems += "index file unreadable by our reader: " + entry.path().string() + "\n";
                }
            }
        }
    }
    auto command = std::string{ "/usr/bin/python3 -c 'import json,sys\nbad=0\nfor p in sys.argv[1:]:\n"
                                "    try:\n"
                                "        with open(p, encoding=\"utf-8\") as f: json.load(f)\n"
                                "    except Exception as e:\n"
                                "        print(p, e); bad=1\n"
                                "sys.exit(bad)\n'" };
    for (auto const& file : files)
    {
        command += " " + shell_quote(file.string());
    }
    if (auto const checked = testing::run_capture(command); checked.status != 0)
    {
        problems += "python3 json: " + checked.output + "\n";
    }
    if (fs::exists(data / "sessions.json") && !load_sessions(data / "sessions.json"))
    {
        problems += "sessions.json unreadable by our reader\n";
    }
    if (!load_paired_devices(data / "paired_devices.json"))
    {
        problems += "paired_devices.json unreadable by our reader\n";
    }
    return problems;
}

class CrashResumeTest : public testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        for (auto const* program : { "curl", "b3sum", "/usr/bin/python3" })
        {
            if (!testing::have_program(program))
            {
                FAIL() << program << " is missing (tools/packages.txt)";
            }
        }
        fs::create_directories(data());
        fs::create_directories(target());
        fs::create_directories(dir_ / "logs");
        std::ofstream{ data() / "config.json" } << R"({"target_dir": )" << json::Value(target().string()).dump()
                                                << R"(, "server_name": "Crash PC", "preferred_port": 0})";
        auto const* seed_text = std::getenv("TESSARON_CRASH_SEED");
        seed_ = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
        std::cout << "crash-resume seed: " << seed_ << " (TESSARON_CRASH_SEED=" << seed_ << " replays it)" << std::endl;
        RecordProperty("seed", std::to_string(seed_));
        random_.seed(seed_);
    }

    fs::path data() const
    {
        return dir_ / "data";
    }
    fs::path target() const
    {
        return dir_ / "target";
    }
    fs::path temp_folder() const
    {
        return target() / ".tessaron-tmp";
    }

    std::uint64_t uniform(std::uint64_t low, std::uint64_t high)
    {
        return std::uniform_int_distribution<std::uint64_t>{ low, high }(random_);
    }

    std::string random_bytes(std::size_t n)
    {
        auto out = std::string(n, '\0');
        for (auto& c : out)
        {
            c = static_cast<char>(uniform(0, 255));
        }
        return out;
    }

    void add_upload(std::string name, std::string prefix, std::optional<std::string> capture_time,
                    std::string expected_folder)
    {
        auto upload = Upload{};
        upload.name = std::move(name);
        upload.source = dir_ / ("source-" + std::to_string(uploads_.size()));
        auto const size = uniform(2 * CHUNK, 5 * CHUNK);
        testing::write_text(upload.source, prefix + random_bytes(size - prefix.size()));
        upload.size = size;
        upload.hash = b3sum(upload.source);
        upload.capture_time = std::move(capture_time);
        upload.expected_folder = std::move(expected_folder);
        ASSERT_EQ(43u, upload.hash.text.size());
        uploads_.push_back(std::move(upload));
    }

    std::vector<std::string> curl_args(std::string const& path)
    {
        auto const& client = testing::TestCertificates::get().ec;
        return { "curl",
                 "-sS",
                 "-k",
                 uniform(0, 1) == 0 ? "--http1.1" : "--http2",
                 "--cert",
                 client.cert,
                 "--key",
                 client.key,
                 "--max-time",
                 "60",
                 "-o",
                 (dir_ / "answer-body").string(),
                 "-D",
                 (dir_ / "answer-headers").string(),
                 "-w",
                 "%{http_code}",
                 "https://127.0.0.1:" + std::to_string(server_->port()) + path };
    }

    // Runs one request; with a trigger, kills the server when its moment comes. The answer, or
    // none when the server was killed meanwhile.
    std::optional<Answer> request(std::vector<std::string> args, std::optional<Trigger> trigger, Upload const& upload,
                                  std::uint64_t chunk_start)
    {
        watcher_.watch(data(), Folder::Data);
        if (fs::exists(data() / "index"))
        {
            watcher_.watch(data() / "index", Folder::Index);
        }
        if (fs::exists(temp_folder()))
        {
            watcher_.watch(temp_folder(), Folder::Temp);
        }
        watcher_.drain();
        fs::remove(dir_ / "answer-body");
        fs::remove(dir_ / "answer-headers");
        auto const started = Clock::now();
        auto const curl = spawn(std::move(args), dir_ / "curl-out", dir_ / "curl-err", false);
        if (curl <= 0)
        {
            ADD_FAILURE() << "curl could not be started";
            return Answer{};
        }
        auto const temp_file = upload.id ? temp_folder() / *upload.id : fs::path{};
        auto writes = std::uint64_t{ 0 };
        auto armed_at = std::optional<Clock::time_point>{};
        auto fire = false;
        for (;;)
        {
            auto status = 0;
            if (!fire && ::waitpid(curl, &status, WNOHANG) == curl)
            {
                auto answer = Answer{};
                answer.status = std::atoi(testing::read_text(dir_ / "curl-out").c_str());
                answer.body = testing::read_text(dir_ / "answer-body");
                answer.headers = testing::read_text(dir_ / "answer-headers");
                return answer;
            }
            if (fire)
            {
                break;
            }
            auto const events = watcher_.poll(trigger ? 1ms : 5ms);
            if (!trigger)
            {
                continue;
            }
            auto const value = trigger->value;
            for (auto const& event : events)
            {
                if (event.folder == Folder::Data && event.name == "index" && (event.mask & IN_CREATE) != 0)
                {
                    watcher_.watch(data() / "index", Folder::Index);
                }
                switch (trigger->moment)
                {
                case Moment::MidChunk:
                case Moment::AfterLastByte:
                    if (event.folder == Folder::Temp && event.name == temp_file.filename().string() &&
                        (event.mask & IN_MODIFY) != 0)
                    {
                        auto ec = std::error_code{};
                        auto const length = fs::file_size(temp_file, ec);
                        auto const goal = trigger->moment == Moment::MidChunk ? chunk_start + value : upload.size;
                        if (!ec && length >= goal && !armed_at)
                        {
                            armed_at = Clock::now();
                        }
                    }
                    break;
                case Moment::Filing:
                    if (event.folder == Folder::Temp && event.name == temp_file.filename().string() &&
                        (event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0)
                    {
                        fire = true;
                    }
                    break;
                case Moment::StateWrite:
                    // A write begins with its temporary file, or, written in place, with the
                    // state file's first change.
                    if (event.folder != Folder::Temp &&
                        (((event.mask & IN_CREATE) != 0 && event.name.ends_with(".json.tmp")) ||
                         ((event.mask & IN_MODIFY) != 0 && event.name.ends_with(".json"))) &&
                        ++writes == value)
                    {
                        fire = true;
                    }
                    break;
                case Moment::Delay:
                    break;
                }
            }
            auto const now = Clock::now();
            if (trigger->moment == Moment::Delay && now - started >= std::chrono::microseconds{ value })
            {
                fire = true;
            }
            if (armed_at &&
                (trigger->moment == Moment::MidChunk || now - *armed_at >= std::chrono::microseconds{ value }))
            {
                fire = true;
            }
        }
        if (interruption_ == Interruption::Kill)
        {
            server_->kill();
        }
        else if (auto error = std::string{}; !server_->replace(error))
        {
            ADD_FAILURE() << "replacement " << kills_ + 1 << " failed: " << error << "\n" << tail(server_->log());
        }
        auto status = 0;
        ::waitpid(curl, &status, 0);
        ++kills_;
        ++moment_counts_[static_cast<std::size_t>(trigger->moment)];
        std::cout << (interruption_ == Interruption::Kill ? "kill " : "replacement ") << kills_ << ": "
                  << MOMENT_NAMES[static_cast<std::size_t>(trigger->moment)] << " (" << trigger->value
                  << ") during a request for " << upload.name << std::endl;
        return std::nullopt;
    }

    // A trigger for the next request, or none. Kills spread over the run, and each moment gets its
    // share: a moment is only drawn while it is at most one kill ahead of the rarest one.
    std::optional<Trigger> draw_trigger(std::vector<Moment> const& fitting, std::uint64_t chunk_length,
                                        std::uint64_t delay_us)
    {
        if (kills_ >= KILLS)
        {
            return std::nullopt;
        }
        auto remaining = std::uint64_t{ 1 };
        for (auto const& upload : uploads_)
        {
            if (!upload.done)
            {
                remaining += (upload.size - std::min(upload.size, upload.offset)) / CHUNK + 1;
            }
        }
        auto const wanted = static_cast<double>(KILLS - kills_) / static_cast<double>(remaining);
        if (std::uniform_real_distribution<double>{ 0, 1 }(random_) > std::clamp(wanted * 2, 0.3, 1.0))
        {
            return std::nullopt;
        }
        auto const rarest = std::ranges::min(moment_counts_);
        auto choices = fitting;
        std::erase_if(choices, [&](Moment m) { return moment_counts_[static_cast<std::size_t>(m)] > rarest + 1; });
        if (choices.empty())
        {
            return std::nullopt;
        }
        auto const moment = choices[uniform(0, choices.size() - 1)];
        switch (moment)
        {
        case Moment::MidChunk:
            return Trigger{ moment, uniform(1, chunk_length - 1) };
        case Moment::AfterLastByte:
            return Trigger{ moment, uniform(0, 2000) };
        case Moment::Filing:
            return Trigger{ moment, 0 };
        case Moment::StateWrite:
            // a chunk that completes the file writes the sessions, the index, then the sessions again
            return Trigger{ moment, uniform(1, chunk_length > 0 ? 3 : 1) };
        case Moment::Delay:
            return Trigger{ moment, uniform(0, delay_us) };
        }
        return std::nullopt;
    }

    bool restart(Upload& interrupted)
    {
        auto error = std::string{};
        if (interruption_ == Interruption::Kill && !server_->start(error))
        {
            ADD_FAILURE() << "restart " << kills_ << " failed: " << error;
            return false;
        }
        // The other uploads had their last answer, so only the interrupted one asks where it stands.
        interrupted.ask_status = interrupted.id.has_value();
        return true;
    }

    // Every file below the target folder but the temporary ones, with its BLAKE3 hash (one b3sum
    // run for all of them).
    std::map<std::string, std::string> target_files()
    {
        auto command = std::string{ "cd " + shell_quote(target().string()) + " && b3sum --" };
        auto count = 0;
        for (auto it = fs::recursive_directory_iterator{ target() }; it != fs::recursive_directory_iterator{}; ++it)
        {
            if (it->path().filename() == ".tessaron-tmp")
            {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
            {
                command += " " + shell_quote(fs::relative(it->path(), target()).string());
                ++count;
            }
        }
        auto files = std::map<std::string, std::string>{};
        if (count == 0)
        {
            return files;
        }
        auto const hashed = testing::run_capture(command);
        EXPECT_EQ(0, hashed.status) << hashed.output;
        auto lines = std::istringstream{ hashed.output };
        for (auto line = std::string{}; std::getline(lines, line);)
        {
            // "<64 hex digits>  <path>"
            EXPECT_GT(line.size(), 66u) << line;
            if (line.size() > 66)
            {
                files[line.substr(66)] = line.substr(0, 64);
            }
        }
        EXPECT_EQ(static_cast<std::size_t>(count), files.size()) << hashed.output;
        return files;
    }

    // Nothing seen earlier is gone or changed, everything present is one of the known contents,
    // and no upload is filed twice.
    void check_target_folder(char const* when)
    {
        SCOPED_TRACE(when);
        auto const now = target_files();
        for (auto const& [path, hash] : seen_)
        {
            auto const it = now.find(path);
            EXPECT_TRUE(it != now.end()) << path << " was lost";
            if (it != now.end())
            {
                EXPECT_EQ(hash, it->second) << path << " was overwritten";
            }
        }
        auto known = std::map<std::string, int>{};
        for (auto const& upload : uploads_)
        {
            known[upload.hash.hex] = 0;
        }
        for (auto const& [path, hash] : now)
        {
            if (path == decoy_path_)
            {
                continue;
            }
            auto const it = known.find(hash);
            EXPECT_TRUE(it != known.end()) << path << " holds bytes of no uploaded file";
            if (it != known.end())
            {
                EXPECT_EQ(1, ++it->second) << path << " is a second copy";
            }
            seen_[path] = hash;
        }
        auto const problems = state_file_problems(data());
        EXPECT_EQ("", problems);
        if (interruption_ == Interruption::Replace)
        {
            check_index_and_sessions(now);
        }
    }

    // After a replacement the stopped server has finished: every filed file (but the one that
    // was there before) has its index entry, every entry its file, and no session is left for a
    // filed file.
    void check_index_and_sessions(std::map<std::string, std::string> const& files)
    {
        auto entries = std::vector<IndexEntry>{};
        if (fs::exists(data() / "index"))
        {
            for (auto const& file : fs::directory_iterator{ data() / "index" })
            {
                auto const index = parse_device_index(read_file(file.path()).value_or(""));
                ASSERT_TRUE(index) << file.path();
                entries.insert(entries.end(), index->entries.begin(), index->entries.end());
            }
        }
        for (auto const& [path, hash] : files)
        {
            if (path == decoy_path_)
            {
                continue;
            }
            auto const stored = target() / path;
            EXPECT_TRUE(std::ranges::any_of(entries, [&](IndexEntry const& e) { return e.stored_path == stored; }))
                << path << " is filed but not in the index";
        }
        for (auto const& entry : entries)
        {
            EXPECT_TRUE(fs::exists(entry.stored_path)) << entry.stored_path << " is in the index but not filed";
        }
        auto const sessions = load_sessions(data() / "sessions.json");
        ASSERT_TRUE(sessions);
        for (auto const& session : sessions->sessions)
        {
            EXPECT_FALSE(std::ranges::any_of(entries, [&](IndexEntry const& e)
                                             { return e.name == session.name && e.size == session.size &&
                                                      e.hash == session.hash; }))
                << session.name << " is filed but its session " << session.id << " is left";
        }
    }

    Server& server()
    {
        return *server_;
    }

    // Pairs the phone with the running server: the device folder's name.
    std::string pair_phone()
    {
        testing::write_text(dir_ / "pair.json", R"({"v":1,"token":)" + json::Value(server().token()).dump() +
                                                    R"(,"device_name":"Crash Phone"})");
        auto args = curl_args("/pair");
        args.insert(args.end() - 1, { "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                      "@" + (dir_ / "pair.json").string() });
        auto const paired = request(args, std::nullopt, Upload{}, 0);
        EXPECT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no answer");
        auto const answer = json::parse(paired ? paired->body : "{}").value_or(json::Value::object());
        return answer.value("device_name", std::string{});
    }

    // Announces the upload (name, size, hash, capture time): the answer.
    Answer announce_upload(Upload const& upload)
    {
        return announce_upload(upload, std::nullopt).value_or(Answer{});
    }

    // The same with a trigger, as request() runs it: none when the server was killed meanwhile.
    std::optional<Answer> announce_upload(Upload const& upload, std::optional<Trigger> trigger)
    {
        auto body = json::Value::object();
        body["name"] = upload.name;
        body["size"] = upload.size;
        body["hash"] = upload.hash.text;
        if (upload.capture_time)
        {
            body["capture_time"] = *upload.capture_time;
        }
        testing::write_text(dir_ / "announce.json", json::dump_compact(body).value_or(""));
        auto args = curl_args("/uploads");
        args.insert(args.end() - 1, { "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                      "@" + (dir_ / "announce.json").string() });
        return request(args, trigger, upload, 0);
    }

    // The curl arguments of one PATCH that sends the whole file from offset 0.
    std::vector<std::string> whole_file_patch(std::string const& id, Upload const& upload)
    {
        auto args = curl_args("/uploads/" + id);
        args.insert(args.end() - 1,
                    { "-X", "PATCH", "-H", "Upload-Offset: 0", "-H", "content-type: application/offset+octet-stream",
                      "--data-binary", "@" + upload.source.string() });
        return args;
    }

    void upload_everything(Interruption interruption);

    Interruption interruption_ = Interruption::Kill;
    std::uint64_t seed_ = 0;
    std::mt19937_64 random_;
    std::vector<Upload> uploads_;
    std::unique_ptr<Server> server_;
    Watcher watcher_;
    int kills_ = 0;
    std::array<int, 5> moment_counts_{};
    std::map<std::string, std::string> seen_;
    std::string decoy_path_;
};

TEST_F(CrashResumeTest, EveryFileIsFiledOnceThroughTwentyKills)
{
    upload_everything(Interruption::Kill);
}

TEST_F(CrashResumeTest, EveryFileIsFiledOnceThroughTwentyReplacements)
{
    upload_everything(Interruption::Replace);
}

// Killed while the index entry of a filed upload is being written: the file is in the target
// folder, its session is still listed, and after the restart the phone learns that the file is
// stored without sending it again.
TEST_F(CrashResumeTest, UploadKilledWhileItsIndexEntryIsWrittenIsKnownAsStored)
{
    server_ = std::make_unique<Server>(data(), dir_ / "logs");
    auto error = std::string{};
    ASSERT_TRUE(server().start(error)) << error;
    auto const device = pair_phone();
    ASSERT_FALSE(device.empty());

    add_upload("late.bin", "", "2021-07-08T09:10:11Z", "2021/2021-07");
    ASSERT_FALSE(HasFailure());
    auto const& upload = uploads_.front();
    auto const created = announce_upload(upload);
    ASSERT_EQ(201, created.status) << created.body;
    auto const id = json::parse(created.body).value_or(json::Value::object())["upload_id"].get<std::string>();

    // The kill comes while the index's atomic write is opening its temporary file: the open is
    // held until the server is gone.
    auto const index = data() / "index" / (testing::TestCertificates::get().ec.fingerprint + ".json");
    auto const temporary = fs::path{ index.string() + ".tmp" };
    fs::create_directories(index.parent_path());
    auto gate = std::optional<OpenHold>{ std::in_place, index.parent_path() };
    if (!gate->ready())
    {
        GTEST_SKIP() << "fanotify permission events are not allowed here (they need CAP_SYS_ADMIN)";
    }

    auto const curl = spawn(whole_file_patch(id, upload), dir_ / "curl-out", dir_ / "curl-err", false);
    ASSERT_GT(curl, 0);
    auto const opened = gate->hold(temporary.filename().string(), 30s);
    server().kill();
    gate.reset();
    ::waitpid(curl, nullptr, 0);
    ASSERT_TRUE(opened) << "the index was never written: " << tail(server().log());

    auto const stored = target() / device / upload.expected_folder / upload.name;
    EXPECT_EQ(upload.hash.hex, b3sum_hex(stored)) << "the file is filed before its entry is written";
    auto const sessions = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(sessions);
    EXPECT_EQ(1u, sessions->sessions.size()) << "the session stays until the entry is written";

    ASSERT_TRUE(server().start(error)) << error;
    auto const again = announce_upload(upload);
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(R"({"duplicate":true})", again.body);
    auto const after = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->sessions.empty());
    auto const manifest = request(curl_args("/manifest"), std::nullopt, Upload{}, 0);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(1u, header_number(manifest->headers, "x-manifest-count").value_or(0)) << manifest->body;
    EXPECT_EQ(1u, target_files().size());
}

// Killed after the index entry of a filed upload was saved, while its session is being removed:
// the next start drops that session, and every other session of the stored file (as overlapping
// announcements leave them), with their temporary files.
TEST_F(CrashResumeTest, SessionsOfAFileStoredBeforeAKillAreDroppedAtTheNextStart)
{
    server_ = std::make_unique<Server>(data(), dir_ / "logs");
    auto error = std::string{};
    ASSERT_TRUE(server().start(error)) << error;
    ASSERT_FALSE(pair_phone().empty());
    add_upload("kept.bin", "", "2021-07-08T09:10:11Z", "2021/2021-07");
    ASSERT_FALSE(HasFailure());
    auto const& upload = uploads_.front();
    auto const created = announce_upload(upload);
    ASSERT_EQ(201, created.status) << created.body;
    auto const id = json::parse(created.body).value_or(json::Value::object())["upload_id"].get<std::string>();

    // The kill comes while the session list's atomic write opens its temporary file, which the
    // completing PATCH does only after the index entry was saved.
    auto gate = std::optional<OpenHold>{ std::in_place, data() };
    if (!gate->ready())
    {
        GTEST_SKIP() << "fanotify permission events are not allowed here (they need CAP_SYS_ADMIN)";
    }
    auto const curl = spawn(whole_file_patch(id, upload), dir_ / "curl-out", dir_ / "curl-err", false);
    ASSERT_GT(curl, 0);
    auto const opened = gate->hold("sessions.json.tmp", 30s);
    server().kill();
    gate.reset();
    ::waitpid(curl, nullptr, 0);
    ASSERT_TRUE(opened) << "the sessions were never written: " << tail(server().log());

    auto const index = parse_device_index(
        read_file(data() / "index" / (testing::TestCertificates::get().ec.fingerprint + ".json")).value_or(""));
    ASSERT_TRUE(index);
    ASSERT_EQ(1u, index->entries.size()) << "the entry is saved before the session goes";
    auto sessions = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(sessions);
    ASSERT_EQ(1u, sessions->sessions.size());
    auto twin = sessions->sessions.front();
    twin.id = std::string(32, 'a');
    sessions->sessions.push_back(twin);
    ASSERT_TRUE(save_sessions(*sessions));
    testing::write_text(temp_folder() / twin.id, "");

    ASSERT_TRUE(server().start(error)) << error;
    auto const after = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->sessions.empty()) << "sessions of a stored file are kept";
    EXPECT_FALSE(fs::exists(temp_folder() / twin.id));
    EXPECT_FALSE(fs::exists(temp_folder() / id));
    auto const again = announce_upload(upload);
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(R"({"duplicate":true})", again.body);
    EXPECT_EQ(1u, target_files().size());
}

// The data folder (a tmpfs in a mount namespace of its own) runs full before an upload's index
// entry can be saved: the phone is never told that the file is stored while the index file on the
// disk lacks it, neither before nor after a kill, and once there is room again the file is known
// as stored, listed once, and was filed once.
TEST_F(CrashResumeTest, FileWhoseIndexEntryCouldNotBeSavedOnAFullDataFolderIsNeverAnsweredAsStored)
{
    fs::create_directories(dir_ / "mount");
    auto const folder = dir_ / "mount" / "data";
    fs::create_directories(folder);
    auto const tmpfs = PrivateTmpfs{ folder, "1m", dir_ / "logs" };
    if (!tmpfs.ready())
    {
        GTEST_SKIP() << "no tmpfs in a mount namespace of its own here: " << tmpfs.error();
    }
    auto const seen = tmpfs.seen(folder);
    fs::copy_file(data() / "config.json", seen / "config.json");
    server_ = std::make_unique<Server>(folder, dir_ / "logs", std::vector<std::string>{}, tmpfs.prefix());
    auto error = std::string{};
    ASSERT_TRUE(server().start(error)) << error;
    auto const device = pair_phone();
    ASSERT_FALSE(device.empty());
    add_upload("full.bin", "", "2021-07-08T09:10:11Z", "2021/2021-07");
    ASSERT_FALSE(HasFailure());
    auto const& upload = uploads_.front();
    auto const created = announce_upload(upload);
    ASSERT_EQ(201, created.status) << created.body;
    auto const id = json::parse(created.body).value_or(json::Value::object())["upload_id"].get<std::string>();

    auto const index_file = seen / "index" / (testing::TestCertificates::get().ec.fingerprint + ".json");
    auto const entries_on_disk = [&]
    {
        auto const text = read_file(index_file);
        auto const index = parse_device_index(text ? *text : "{}");
        EXPECT_TRUE(index);
        return index ? index->entries : std::vector<IndexEntry>{};
    };
    auto const not_stored = [&](char const* when)
    {
        SCOPED_TRACE(when);
        auto const answer = announce_upload(upload);
        EXPECT_NE(R"({"duplicate":true})", answer.body);
        EXPECT_EQ(500, answer.status) << answer.body;
        EXPECT_TRUE(entries_on_disk().empty());
    };

    ASSERT_TRUE(tmpfs.fill());
    auto const patched = request(whole_file_patch(id, upload), std::nullopt, upload, 0);
    ASSERT_TRUE(patched);
    EXPECT_EQ(500, patched->status) << patched->body;
    auto const stored = target() / device / upload.expected_folder / upload.name;
    EXPECT_EQ(upload.hash.hex, b3sum_hex(stored)) << "filed before its entry is saved";
    not_stored("while the server that filed it runs");

    server().kill();
    ASSERT_TRUE(server().start(error)) << error;
    not_stored("after a kill and a restart, the data folder still full");

    tmpfs.empty_filler();
    auto const known = announce_upload(upload);
    EXPECT_EQ(200, known.status);
    EXPECT_EQ(R"({"duplicate":true})", known.body);
    auto const entries = entries_on_disk();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(stored.string(), entries[0].stored_path);
    auto const sessions = load_sessions(seen / "sessions.json");
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->sessions.empty());
    auto const manifest = request(curl_args("/manifest"), std::nullopt, Upload{}, 0);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(1u, header_number(manifest->headers, "x-manifest-count").value_or(0)) << manifest->body;
    EXPECT_EQ(1u, target_files().size());
    server_.reset();
}

void CrashResumeTest::upload_everything(Interruption interruption)
{
    interruption_ = interruption;
    auto const started = Clock::now();
    server_ = std::make_unique<Server>(data(), dir_ / "logs");
    auto error = std::string{};
    ASSERT_TRUE(server().start(error)) << error;

    // Pairing, so that the gate lets the client through from now on.
    auto const device = pair_phone();
    ASSERT_FALSE(device.empty());

    auto const jpeg = testing::read_text(fs::path{ TESSARON_SOURCE_DIR } / "core/tests/fixtures/capture/original.jpg");
    ASSERT_FALSE(jpeg.empty());
    add_upload("IMG_0001.jpg", jpeg, std::nullopt, "2023/2023-05");
    add_upload("IMG_0002.jpg", jpeg, std::nullopt, "2023/2023-05");
    add_upload("IMG_0002.jpg", jpeg, std::nullopt, "2023/2023-05");
    add_upload("clip.bin", "", "2021-07-08T09:10:11Z", "2021/2021-07");
    add_upload("notes.dat", "", "2022-01-02T03:04:05Z", "2022/2022-01");
    ASSERT_FALSE(HasFailure());

    // A file that was there before: the upload of the same name has to go next to it.
    decoy_path_ = device + "/2023/2023-05/IMG_0001.jpg";
    testing::write_text(target() / decoy_path_, random_bytes(1000));
    auto const decoy_hash = b3sum(target() / decoy_path_).hex;
    check_target_folder("at the start");

    auto requests = 0;
    auto next = std::size_t{ 0 };
    auto const all_done = [&]
    {
        return std::ranges::all_of(uploads_, [](Upload const& u) { return u.done; });
    };
    auto extras = 0;
    auto request_time = std::map<std::string, Clock::duration>{};
    auto request_count = std::map<std::string, int>{};
    for (;;)
    {
        if (all_done())
        {
            // Every kill gets its moment: while kills remain, one more file is uploaded.
            if (kills_ >= KILLS || extras >= 8)
            {
                break;
            }
            add_upload("extra-" + std::to_string(++extras) + ".bin", "", "2020-02-03T04:05:06Z", "2020/2020-02");
        }
        if (HasFailure())
        {
            break;
        }
        ASSERT_LT(++requests, REQUEST_CAP) << "the uploads do not converge";
        // One request per unfinished file in turn, so that several sessions are open at once.
        while (uploads_[next].done)
        {
            next = (next + 1) % uploads_.size();
        }
        auto& upload = uploads_[next];
        next = (next + 1) % uploads_.size();
        SCOPED_TRACE(upload.name + " (" + upload.source.filename().string() + ")");

        auto answer = std::optional<Answer>{};
        auto kind = std::string{};
        auto const request_started = Clock::now();
        if (!upload.id)
        {
            kind = "announce";
            auto const trigger = draw_trigger({ Moment::StateWrite, Moment::Delay }, 0, 20'000);
            answer = announce_upload(upload, trigger);
            if (answer)
            {
                auto const parsed = json::parse(answer->body);
                ASSERT_TRUE(parsed) << answer->status << " " << answer->body;
                if (answer->status == 200 && parsed->contains("duplicate"))
                {
                    EXPECT_EQ(true, (*parsed)["duplicate"]);
                    upload.done = true;
                }
                else
                {
                    ASSERT_TRUE(answer->status == 200 || answer->status == 201)
                        << answer->status << " " << answer->body << tail(server().log());
                    upload.id = (*parsed)["upload_id"].get<std::string>();
                    upload.offset = (*parsed)["offset"].get<std::uint64_t>();
                    upload.ask_status = false;
                }
            }
        }
        else if (upload.ask_status)
        {
            kind = "status";
            auto const trigger = draw_trigger({ Moment::Delay }, 0, 5'000);
            answer = request(curl_args("/uploads/" + *upload.id), trigger, upload, 0);
            if (answer)
            {
                if (answer->status == 404)
                {
                    // The session is gone: the file is announced again.
                    upload.id.reset();
                }
                else
                {
                    ASSERT_EQ(200, answer->status) << answer->body;
                    auto const parsed = json::parse(answer->body);
                    ASSERT_TRUE(parsed) << answer->body;
                    EXPECT_EQ(upload.size, (*parsed)["size"].get<std::uint64_t>());
                    upload.offset = (*parsed)["offset"].get<std::uint64_t>();
                }
                upload.ask_status = false;
            }
        }
        else
        {
            kind = "chunk";
            auto const length = std::min(CHUNK, upload.size - upload.offset);
            {
                auto in = std::ifstream{ upload.source, std::ios::binary };
                in.seekg(static_cast<std::streamoff>(upload.offset));
                auto bytes = std::string(length, '\0');
                in.read(bytes.data(), static_cast<std::streamsize>(length));
                testing::write_text(dir_ / "chunk.bin", bytes);
            }
            auto args = curl_args("/uploads/" + *upload.id);
            args.insert(args.end() - 1, { "-X", "PATCH", "-H", "Upload-Offset: " + std::to_string(upload.offset), "-H",
                                          "content-type: application/offset+octet-stream", "--limit-rate", UPLOAD_RATE,
                                          "--data-binary", "@" + (dir_ / "chunk.bin").string() });
            auto const last = upload.offset + length == upload.size;
            auto fitting = std::vector<Moment>{ Moment::StateWrite, Moment::Delay };
            if (length > 1)
            {
                fitting.push_back(Moment::MidChunk);
            }
            if (last)
            {
                fitting.push_back(Moment::AfterLastByte);
                fitting.push_back(Moment::Filing);
            }
            auto const trigger = draw_trigger(fitting, length, 120'000);
            answer = request(args, trigger, upload, upload.offset);
            if (answer)
            {
                auto const parsed = json::parse(answer->body.empty() ? "{}" : answer->body);
                ASSERT_TRUE(parsed) << answer->status << " " << answer->body;
                if (answer->status == 204)
                {
                    auto const offset = header_number(answer->headers, "upload-offset");
                    ASSERT_TRUE(offset) << answer->headers;
                    EXPECT_EQ(upload.offset + length, *offset);
                    upload.offset = *offset;
                }
                else if (answer->status == 201)
                {
                    EXPECT_EQ(true, (*parsed)["stored"]) << answer->body;
                    upload.done = true;
                }
                else if (answer->status == 404)
                {
                    upload.id.reset();
                }
                else if (answer->status == 409 && (*parsed)["error"] == "offset_mismatch")
                {
                    upload.offset = (*parsed)["offset"].get<std::uint64_t>();
                }
                else
                {
                    FAIL() << "chunk answered " << answer->status << " " << answer->body << "\n"
                           << tail(server().log());
                }
            }
        }

        request_time[kind] += Clock::now() - request_started;
        ++request_count[kind];
        if (!answer)
        {
            auto const check_started = Clock::now();
            check_target_folder(("after the kill during a " + kind + " request").c_str());
            auto const restart_started = Clock::now();
            request_time["check"] += restart_started - check_started;
            ++request_count["check"];
            ASSERT_TRUE(restart(upload));
            request_time["restart"] += Clock::now() - restart_started;
            ++request_count["restart"];
        }
        else
        {
            ASSERT_NE(0, answer->status) << kind << ": no answer although the server was not killed: "
                                         << testing::read_text(dir_ / "curl-err") << "\n"
                                         << tail(server().log());
            ASSERT_TRUE(server().alive()) << "the server ended by itself:\n" << tail(server().log());
        }
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(KILLS, kills_) << "the uploads were done before every kill had its moment";
    for (auto const& [what, time] : request_time)
    {
        std::cout << what << ": " << request_count[what] << " times, "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(time).count() << " ms" << std::endl;
    }
    for (std::size_t m = 0; m < moment_counts_.size(); ++m)
    {
        std::cout << MOMENT_NAMES[m] << ": " << moment_counts_[m] << " kills" << std::endl;
    }

    // Each file is now held: a new announcement is a duplicate.
    for (auto& upload : uploads_)
    {
        SCOPED_TRACE(upload.name);
        auto const answer = announce_upload(upload);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ(R"({"duplicate":true})", answer.body);
    }

    // The manifest lists each file once.
    auto const manifest = request(curl_args("/manifest"), std::nullopt, Upload{}, 0);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(200, manifest->status) << manifest->body;
    auto listed = std::multiset<std::string>{};
    auto lines = std::istringstream{ manifest->body };
    for (auto line = std::string{}; std::getline(lines, line);)
    {
        auto const entry = json::parse(line);
        ASSERT_TRUE(entry) << line;
        listed.insert((*entry)["name"].get<std::string>() + "|" +
                      std::to_string((*entry)["size"].get<std::uint64_t>()) + "|" +
                      (*entry)["hash"].get<std::string>());
    }
    auto expected = std::multiset<std::string>{};
    for (auto const& upload : uploads_)
    {
        expected.insert(upload.name + "|" + std::to_string(upload.size) + "|" + upload.hash.text);
    }
    EXPECT_EQ(expected, listed) << manifest->body;
    EXPECT_EQ(std::to_string(uploads_.size()),
              std::to_string(header_number(manifest->headers, "x-manifest-count").value_or(0)));

    // Every file filed exactly once, byte-exact, in its date folder; the file that was there
    // before is untouched.
    check_target_folder("at the end");
    auto const files = target_files();
    if (interruption_ == Interruption::Kill)
    {
        // No kill leaves a session of a file that is stored once the phone has been told so.
        check_index_and_sessions(files);
    }
    EXPECT_EQ(uploads_.size() + 1, files.size());
    EXPECT_EQ(decoy_hash, files.count(decoy_path_) != 0 ? files.at(decoy_path_) : "");
    for (auto const& upload : uploads_)
    {
        SCOPED_TRACE(upload.name);
        auto const found = std::ranges::find_if(files, [&](auto const& f) { return f.second == upload.hash.hex; });
        ASSERT_NE(files.end(), found);
        EXPECT_EQ(fs::path{ device } / upload.expected_folder, fs::path{ found->first }.parent_path());
    }
    EXPECT_EQ(1u, files.count(device + "/2023/2023-05/IMG_0001 (2).jpg"));
    EXPECT_EQ(1u, files.count(device + "/2023/2023-05/IMG_0002.jpg"));
    EXPECT_EQ(1u, files.count(device + "/2023/2023-05/IMG_0002 (2).jpg"));

    // What stays in the temporary folder belongs to an unfinished session.
    auto const sessions = load_sessions(data() / "sessions.json");
    ASSERT_TRUE(sessions);
    auto open = std::set<std::string>{};
    for (auto const& session : sessions->sessions)
    {
        open.insert(session.id);
    }
    if (fs::exists(temp_folder()))
    {
        for (auto const& entry : fs::directory_iterator{ temp_folder() })
        {
            if (entry.path().filename() == ".write-probe")
            {
                // a probe cut short by a kill; the next probe writes and removes it again
                continue;
            }
            EXPECT_EQ(1u, open.count(entry.path().filename().string()))
                << entry.path().filename() << " is left over without a session";
        }
    }
    std::cout << "crash-resume run took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms"
              << std::endl;
}

// A re-sort of a device's files in the test server, killed with SIGKILL at chosen moments: after
// some of its moves, in the middle, while its index is being saved, during the switch and during
// the re-sort that the next start goes on with. After every kill no file may be lost or doubled;
// once a start has finished the re-sort, every entry must name the file where it lies, in the
// layout that config.json holds, and every file must be listed once.
class ResortKillTest : public testing::TempDirTest
{
protected:
    static constexpr std::string_view KEY = "RESORTKILLAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    static constexpr int FILES = 1200;

    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories(data() / "index");
        fs::create_directories(dir_ / "logs");
        testing::write_text(data() / "config.json", R"({"target_dir": )" + json::Value(target().string()).dump() +
                                                        R"(, "server_name": "Resort PC", "preferred_port": 0})");
        // Month folders of January and February; a few files of one name meet in February.
        auto index = DeviceIndex{};
        auto random = std::mt19937_64{ 23 };
        for (int i = 0; i < FILES; ++i)
        {
            auto const month = 1 + i % 2;
            auto const day = 1 + (i / 2) % 28;
            auto entry = IndexEntry{};
            auto const collision = month == 2 && i % 100 == 1;
            entry.name = collision ? "same.jpg" : "IMG_" + std::to_string(i) + ".jpg";
            auto const folder = target() / "Phone" / "2026" / fmt::format("2026-{:02}", month);
            auto path = folder / entry.name;
            for (auto n = 2u; fs::exists(path); ++n)
            {
                path = folder / collision_name(entry.name, n);
            }
            auto content = fmt::format("file {} ", i);
            content.append(static_cast<std::size_t>(random() % 200), static_cast<char>('a' + random() % 26));
            fs::create_directories(folder);
            testing::write_text(path, content);
            entry.size = content.size();
            entry.hash = *hash_file(path);
            entry.stored_path = path.string();
            entry.capture_time = fmt::format("2026-{:02}-{:02}T12:00:00Z", month, day);
            hashes_.insert(entry.hash);
            index.entries.push_back(std::move(entry));
        }
        ASSERT_EQ(static_cast<std::size_t>(FILES), hashes_.size());
        ASSERT_TRUE(write_file(index_file(), *device_index_text(index)));
        server_ = std::make_unique<Server>(data(), dir_ / "logs", std::vector<std::string>{ "--resort-save-ms", "20" });
    }

    fs::path data() const
    {
        return dir_ / "data";
    }
    fs::path target() const
    {
        return dir_ / "target";
    }
    fs::path index_file() const
    {
        return data() / "index" / (std::string{ KEY } + ".json");
    }

    // Every file of the target folder (its temporary folder left out) with its hash.
    std::map<std::string, std::string> target_files() const
    {
        auto files = std::map<std::string, std::string>{};
        for (auto const& entry : fs::recursive_directory_iterator{ target() })
        {
            if (entry.is_regular_file() && entry.path().parent_path().filename() != ".tessaron-tmp")
            {
                files[entry.path().string()] = *hash_file(entry.path());
            }
        }
        return files;
    }

    // No file lost or doubled: each one's content is there exactly once.
    void expect_every_file_once(char const* when) const
    {
        SCOPED_TRACE(when);
        auto seen = std::multiset<std::string>{};
        for (auto const& [path, hash] : target_files())
        {
            seen.insert(hash);
        }
        EXPECT_EQ(std::multiset<std::string>(hashes_.begin(), hashes_.end()), seen);
    }

    // Every entry names its file in the folder of the layout, and every file is listed once.
    void expect_index_matches(FolderLayout layout) const
    {
        auto const text = read_file(index_file());
        ASSERT_TRUE(text);
        auto const index = parse_device_index(*text);
        ASSERT_TRUE(index);
        ASSERT_EQ(static_cast<std::size_t>(FILES), index->entries.size());
        auto const files = target_files();
        auto listed = std::set<std::string>{};
        for (auto const& entry : index->entries)
        {
            SCOPED_TRACE(entry.stored_path);
            EXPECT_TRUE(listed.insert(entry.stored_path).second) << "listed twice";
            auto const found = files.find(entry.stored_path);
            ASSERT_NE(files.end(), found) << "no file at the entry's path";
            EXPECT_EQ(entry.hash, found->second);
            auto const& time = *entry.capture_time;
            auto const folder = layout == FolderLayout::Day ? time.substr(0, 10) : time.substr(0, 7);
            EXPECT_EQ(target() / "Phone" / "2026" / folder, fs::path{ entry.stored_path }.parent_path());
        }
        EXPECT_EQ(files.size(), listed.size());
        auto folders = std::set<std::string>{};
        for (auto const& entry : fs::directory_iterator{ target() / "Phone" / "2026" })
        {
            folders.insert(entry.path().filename().string());
        }
        EXPECT_EQ(layout == FolderLayout::Day ? 56u : 2u, folders.size()) << "emptied folders are removed";
    }

    // Runs `action` (a layout switch, a start of the server) and kills the server once `moves`
    // files have left their folders, or once the index's atomic write opens its temporary file for
    // a save.
    void kill_during(std::string const& what, std::function<void()> const& action, int moves, bool at_save)
    {
        SCOPED_TRACE(fmt::format("{}, killed after {} moves{}", what, moves, at_save ? " at a save" : ""));
        auto const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (auto const& entry : fs::directory_iterator{ target() / "Phone" / "2026" })
        {
            ::inotify_add_watch(fd, entry.path().c_str(), IN_MOVED_FROM);
        }
        auto const temporary = fs::path{ index_file().string() + ".tmp" };
        if (at_save)
        {
            ASSERT_GE(::inotify_add_watch(fd, index_file().parent_path().c_str(), IN_OPEN), 0);
        }
        action();
        auto seen = 0;
        auto opened = false;
        auto const deadline = Clock::now() + 60s;
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        while ((at_save ? !opened : seen < moves) && Clock::now() < deadline)
        {
            auto p = pollfd{ fd, POLLIN, 0 };
            if (::poll(&p, 1, 10) <= 0)
            {
                ASSERT_FALSE(server_->try_line()) << "the re-sort ended before its kill";
                ASSERT_TRUE(is_resort_pending(data() / "index")) << "the re-sort ended before its kill";
                continue;
            }
            for (auto n = ::read(fd, buffer.data(), buffer.size()); n > 0; n = ::read(fd, buffer.data(), buffer.size()))
            {
                for (auto offset = std::size_t{ 0 }; offset < static_cast<std::size_t>(n);)
                {
                    auto const* event = reinterpret_cast<inotify_event const*>(buffer.data() + offset);
                    seen += (event->mask & IN_MOVED_FROM) != 0 ? 1 : 0;
                    opened = opened || ((event->mask & IN_OPEN) != 0 && event->len > 0 && temporary.filename() == event->name);
                    offset += sizeof(inotify_event) + event->len;
                }
            }
        }
        server_->kill();
        ::close(fd);
        ASSERT_TRUE(at_save ? opened : seen >= moves) << "no kill moment came";
        moves_before_kill_.push_back(seen);
        expect_every_file_once("after the kill");
    }

    void switch_and_kill(std::string_view layout, int moves)
    {
        kill_during(
            fmt::format("layout {}", layout), [&] { ASSERT_TRUE(server_->send(fmt::format("layout {}", layout))); },
            moves, false);
    }

    void start()
    {
        auto error = std::string{};
        ASSERT_TRUE(server_->start(error)) << error;
    }

    void start_and_kill(int moves, bool at_save)
    {
        kill_during(
            "the next start", [&] { start(); }, moves, at_save);
    }

    // Starts the server again, with no switch, and waits until the re-sort that it goes on with
    // has ended: its mark is gone.
    void start_and_wait_for_the_resort()
    {
        auto const folder = data() / "index";
        auto const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(::inotify_add_watch(fd, folder.c_str(), IN_DELETE), 0);
        // A kill at the last save may land once the re-sort has ended.
        auto const pending = is_resort_pending(folder);
        start();
        auto const deadline = Clock::now() + 60s;
        alignas(inotify_event) std::array<char, 4096> buffer{};
        while (is_resort_pending(folder) && Clock::now() < deadline)
        {
            auto p = pollfd{ fd, POLLIN, 0 };
            if (::poll(&p, 1, 100) > 0)
            {
                while (::read(fd, buffer.data(), buffer.size()) > 0)
                {
                }
            }
        }
        ::close(fd);
        ASSERT_FALSE(is_resort_pending(folder)) << "the re-sort was not finished in time\n" << server_->log();
        if (pending)
        {
            // The mark goes first; the line that says so follows it.
            auto const finished = [&] { return server_->log().find("interrupted resort finished") != std::string::npos; };
            auto const logged_by = Clock::now() + 10s;
            while (!finished() && Clock::now() < logged_by)
            {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(finished()) << server_->log();
        }
    }

    // Switches the layout and waits for the report.
    json::Value switch_layout(std::string_view layout)
    {
        EXPECT_TRUE(server_->send(fmt::format("layout {}", layout)));
        auto const deadline = Clock::now() + 60s;
        while (Clock::now() < deadline)
        {
            if (auto const line = server_->try_line())
            {
                auto const value = json::parse(*line);
                EXPECT_TRUE(value && value->contains("resort")) << *line;
                return value ? (*value)["resort"] : json::Value{};
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no re-sort report in time";
        return json::Value{};
    }

    std::set<std::string> hashes_;
    std::unique_ptr<Server> server_;
    std::vector<int> moves_before_kill_;
};

TEST_F(ResortKillTest, InterruptedSwitchIsFinishedByTheNextStarts)
{
    start();

    // Month to day folders: killed early in the switch, then in the middle of the re-sort that the
    // next start goes on with, then while the start after saves the index; the start after that
    // finishes, with no switch.
    switch_and_kill("day", FILES / 10);
    start_and_kill(FILES / 3, false);
    start_and_kill(0, true);
    start_and_wait_for_the_resort();
    expect_index_matches(FolderLayout::Day);
    auto const day = switch_layout("day");
    EXPECT_EQ(FILES, day.value("unchanged", 0)) << day.dump();

    // And back: killed in the middle; the next start puts every file in its month folder again.
    switch_and_kill("month", FILES / 3);
    start_and_wait_for_the_resort();
    expect_index_matches(FolderLayout::Month);
    EXPECT_NE(std::string::npos, server_->log().find("index entries found at another place"));

    std::cout << "moves seen before each kill:";
    for (auto const moves : moves_before_kill_)
    {
        std::cout << " " << moves;
    }
    std::cout << std::endl;
}

} // namespace
} // namespace tessaron
