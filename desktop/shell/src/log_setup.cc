/*
 * Sets up the process's logging and its two outputs. setup_logging builds one spdlog logger over a
 * QueuedFileSink and a ConsoleSink, and each line the logger accepts goes to both. The file sink
 * only queues the line under its mutex; a writer thread owns the open FILE and switches to a new
 * daily file when a line's UTC date changes. The console sink formats and writes on the calling
 * thread. remove_old_logs, choose_filter and console_colours serve start-up, and forward_nghttp2
 * routes the HTTP/2 library's debug printouts into the same log.
 */
#include "log_setup.h"

#include "platform/os.h"
#include "unicode.h"

#include <nghttp2/nghttp2.h>
#include <spdlog/logger.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdarg>

#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

namespace tessaron::desktop
{

namespace
{

// Critical, off and any other spdlog level fall into the default branch and show as Error.
log::Level level_of(spdlog::level::level_enum level)
{
    switch (level)
    {
    case spdlog::level::trace:
        return log::Level::Trace;
    case spdlog::level::debug:
        return log::Level::Debug;
    case spdlog::level::info:
        return log::Level::Info;
    case spdlog::level::warn:
        return log::Level::Warn;
    default:
        return log::Level::Error;
    }
}

std::string_view level_colour(log::Level level)
{
    switch (level)
    {
    case log::Level::Trace:
        return "\x1b[35m";
    case log::Level::Debug:
        return "\x1b[34m";
    case log::Level::Info:
        return "\x1b[32m";
    case log::Level::Warn:
        return "\x1b[33m";
    case log::Level::Error:
        return "\x1b[31m";
    }
    // Reached only for a value outside the five enumerators; the empty prefix leaves the level
    // uncoloured.
    return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";
// "2026-02-26T12:00:00.000000Z" and one space: where the level starts.
constexpr std::size_t LEVEL_AT = 28;
// Together with LEVEL_AT, the span of the level field that console_line colours.
constexpr std::size_t LEVEL_WIDTH = 5;

void forward_nghttp2(char const* format, va_list args)
{
    auto buffer = std::array<char, 1024>{};
    // vsnprintf returns the length the whole message would need, so a 2000-byte message gives n =
    // 2000 while only 1023 characters and the terminator fit; the view below is capped to that.
    auto const n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    // A formatting error (negative result) or an empty message logs nothing.
    if (n <= 0)
    {
        return;
    }
    auto text = std::string_view{ buffer.data(), std::min(static_cast<std::size_t>(n), buffer.size() - 1) };
    // Trailing CR and LF are cut because each sink ends the line itself.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.remove_suffix(1);
    }
    // Made valid UTF-8 first, so the line handed to the log is valid text whatever bytes the
    // library printed.
    log::debug("nghttp2", unicode::to_valid_utf8(text));
}

// The day's file for appending, created when missing. A link in its place is never followed: it
// is removed and the file created in its place, so no line lands in a file the link points to.
std::FILE* open_append(std::filesystem::path const& path)
{
    auto fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link; the link
    // is then unlinked and the file created with O_EXCL, so a link put back in between makes the
    // open fail instead of being followed.
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
    {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0)
    {
        return nullptr;
    }
    auto* file = ::fdopen(fd, "ab");
    if (file == nullptr)
    {
        // fdopen failed: the descriptor is closed and errno restored afterwards, so the caller's
        // IoError reports fdopen's error rather than close's.
        auto const err = errno;
        ::close(fd);
        errno = err;
    }
    return file;
}

} // namespace

std::filesystem::path log_folder(std::filesystem::path const& data_dir)
{
    return data_dir / "logs";
}

std::string log_file_name(std::chrono::system_clock::time_point time)
{
    // Flooring the system clock to whole days gives the UTC date, so a time just before UTC
    // midnight still names that day's file.
    auto const ymd = std::chrono::year_month_day{ std::chrono::floor<std::chrono::days>(time) };
    return fmt::format("{}.{:04}-{:02}-{:02}", LOG_FILE_PREFIX, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void remove_old_logs(std::filesystem::path const& folder, std::filesystem::file_time_type now)
{
    // Listed with the system's own calls so that an entry whose details cannot be read is skipped
    // and the listing goes on, and so that a link is judged and removed as itself, never through
    // its target.
    auto* const listing = ::opendir(folder.c_str());
    if (listing == nullptr)
    {
        return;
    }
    // An entry counts as old when its last-write time is strictly before this instant.
    auto const cutoff = now - LOG_RETENTION;
    auto const descriptor = ::dirfd(listing);
    while (auto const* entry = ::readdir(listing))
    {
        auto const raw = std::string_view{ entry->d_name };
        // The prefix test runs on the name made valid UTF-8; entries not starting with the prefix
        // are left alone whatever their age.
        if (!unicode::to_valid_utf8(raw).starts_with(LOG_FILE_PREFIX))
        {
            continue;
        }
        struct ::stat info = {};
        if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
        {
            continue;
        }
        // st_mtim is seconds plus nanoseconds since the system epoch; from_sys moves it onto
        // file_clock so it compares with the cutoff built from now.
        auto const since_epoch = std::chrono::seconds{ info.st_mtim.tv_sec } + std::chrono::nanoseconds{ info.st_mtim.tv_nsec };
        auto const written = std::chrono::file_clock::from_sys(
            std::chrono::sys_time<std::chrono::nanoseconds>{ std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) });
        if (written < cutoff)
        {
            // Removed as a file only: a folder of that name fails here and stays.
            (void)::unlinkat(descriptor, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

log::Filter choose_filter(std::optional<std::string> const& spdlog_level)
{
    // An unset value and one that Filter::parse rejects both end at the default filter; the
    // rejected text is not reported.
    if (spdlog_level)
    {
        if (auto parsed = log::Filter::parse(*spdlog_level))
        {
            return std::move(*parsed);
        }
    }
    return log::Filter::default_filter();
}

bool console_colours(std::optional<std::string> const& no_color)
{
    // A value that is not valid text counts as unset.
    return !no_color || no_color->empty() || !unicode::is_valid_utf8(*no_color);
}

std::string console_line(std::string_view line, log::Level level, bool colours)
{
    // Lines shorter than time, level and one more character (34 bytes) come back unchanged, as
    // does every line when colours are off.
    if (!colours || line.size() < LEVEL_AT + LEVEL_WIDTH + 1)
    {
        return std::string{ line };
    }
    auto out = std::string{};
    out.reserve(line.size() + 32);
    out += DIM;
    out += line.substr(0, LEVEL_AT - 1);
    out += RESET;
    out += ' ';
    out += level_colour(level);
    out += line.substr(LEVEL_AT, LEVEL_WIDTH);
    out += RESET;
    // Example: the time fills columns 0 to 26, a space, the level 28 to 32, then a space and the
    // target. For a line ending "INFO  shell: started", rest is " shell: started", colon is 6,
    // "shell:" is dimmed and " started" follows plainly.
    auto rest = line.substr(LEVEL_AT + LEVEL_WIDTH);
    auto const colon = rest.find(": ");
    // No ": " after the level, or one right at the start of rest, leaves the rest uncoloured.
    if (colon == std::string_view::npos || colon < 1)
    {
        out += rest;
        return out;
    }
    out += ' ';
    out += DIM;
    out += rest.substr(1, colon); // the target and its colon
    out += RESET;
    out += rest.substr(colon + 1);
    return out;
}

Result<std::shared_ptr<QueuedFileSink>, IoError> QueuedFileSink::open(std::filesystem::path folder,
                                                                      std::size_t capacity)
{
    // The name is computed here and handed to the sink, so the writer keeps this file open for
    // lines of the same UTC date instead of reopening it.
    auto name = log_file_name(std::chrono::system_clock::now());
    auto* file = open_append(folder / name);
    if (file == nullptr)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    // Built with new because the constructor is private and make_shared cannot reach it.
    return std::shared_ptr<QueuedFileSink>{ new QueuedFileSink{ std::move(folder), capacity, file, std::move(name) } };
}

QueuedFileSink::QueuedFileSink(std::filesystem::path folder, std::size_t capacity, std::FILE* file,
                               std::string file_name)
    : folder_{ std::move(folder) }, capacity_{ capacity }, file_{ file }, file_name_{ std::move(file_name) }
{
    // The thread starts in the body, after every member it reads has been initialised.
    writer_ = std::thread{ [this] { run(); } };
}

QueuedFileSink::~QueuedFileSink()
{
    {
        auto const lock = std::lock_guard{ mutex_ };
        // stop_ makes run return at its next wake-up without writing what is still queued.
        stop_ = true;
        held_ = false;
    }
    wake_.notify_all();
    writer_.join();
    // Closed only after join, once the writer thread can no longer touch file_.
    if (file_ != nullptr)
    {
        std::fclose(file_);
    }
}

void QueuedFileSink::log(spdlog::details::log_msg const& msg)
{
    // The line is built before locking to keep the critical section short; only the payload and
    // the time are kept, not the level.
    auto line = Line{ msg.time, std::string{ msg.payload.data(), msg.payload.size() } };
    {
        auto const lock = std::lock_guard{ mutex_ };
        // A full queue drops the new line and counts it: with capacity 2 and two lines waiting, a
        // third increments dropped_ and is lost.
        if (queue_.size() >= capacity_)
        {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

std::uint64_t QueuedFileSink::dropped() const
{
    auto const lock = std::lock_guard{ mutex_ };
    return dropped_;
}

void QueuedFileSink::wait_written()
{
    auto lock = std::unique_lock{ mutex_ };
    // The queue is already empty while a batch is in hand, so writing_ must be false too; a
    // stopped sink releases waiters at once.
    idle_.wait(lock, [this] { return (queue_.empty() && !writing_) || stop_; });
}

QueuedFileSink::Hold::Hold(QueuedFileSink& sink) : sink_{ sink }
{
    auto const lock = std::lock_guard{ sink_.mutex_ };
    sink_.held_ = true;
}

QueuedFileSink::Hold::~Hold()
{
    {
        auto const lock = std::lock_guard{ sink_.mutex_ };
        sink_.held_ = false;
    }
    sink_.wake_.notify_all();
}

void QueuedFileSink::run()
{
    auto batch = std::deque<Line>{};
    for (;;)
    {
        {
            auto lock = std::unique_lock{ mutex_ };
            // Reaching here means the previous batch is done; idle_ wakes wait_written callers to
            // recheck.
            writing_ = false;
            idle_.notify_all();
            // Sleeps while a Hold is alive or nothing is queued; stop wakes it regardless.
            wake_.wait(lock, [this] { return stop_ || (!held_ && !queue_.empty()); });
            if (stop_)
            {
                return;
            }
            // Swapping takes the whole queue at once, so the file is written without the lock and
            // callers of log are not blocked by file I/O.
            batch.swap(queue_);
            writing_ = true;
        }
        for (auto const& line : batch)
        {
            write(line);
        }
        batch.clear();
        if (file_ != nullptr)
        {
            // One flush per batch, not per line.
            std::fflush(file_);
        }
    }
}

void QueuedFileSink::write(Line const& line)
{
    auto name = log_file_name(line.time);
    // A line whose UTC date differs from the open file's, or any line while no file is open,
    // closes the old file and tries the new name, so a batch spanning UTC midnight splits across
    // two files.
    if (name != file_name_ || file_ == nullptr)
    {
        if (file_ != nullptr)
        {
            std::fclose(file_);
        }
        file_ = open_append(folder_ / name);
        file_name_ = std::move(name);
    }
    if (file_ == nullptr)
    {
        return; // the day's file cannot be opened: its lines are lost, the next day tries again
    }
    std::fwrite(line.text.data(), 1, line.text.size(), file_);
    std::fputc('\n', file_);
}

void ConsoleSink::log(spdlog::details::log_msg const& msg)
{
    // Formatting happens before the lock; the mutex only keeps whole lines from interleaving when
    // threads log at once, and each line is flushed right away.
    auto text = console_line(std::string_view{ msg.payload.data(), msg.payload.size() }, level_of(msg.level), colours_);
    text += '\n';
    auto const lock = std::lock_guard{ mutex_ };
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void ConsoleSink::flush()
{
    auto const lock = std::lock_guard{ mutex_ };
    std::fflush(out_);
}

Result<void, IoError> setup_logging(std::filesystem::path const& folder)
{
    // The file sink is opened first: on failure the function returns before the logger, the filter
    // or the nghttp2 callback are touched.
    auto file = QueuedFileSink::open(folder);
    if (!file)
    {
        return Unexpected{ file.error() };
    }
    auto console = std::make_shared<ConsoleSink>(console_colours(tessaron::platform::environment_variable("NO_COLOR")));
    auto logger = std::make_shared<spdlog::logger>("tessaron", spdlog::sinks_init_list{ *file, console });
    // The logger passes every level; which lines are kept is decided by the filter given to
    // log::set_filter.
    logger->set_level(spdlog::level::trace);
    // No ordinary level triggers a flush from the logger; each sink handles flushing itself.
    logger->flush_on(spdlog::level::off);
    log::set_filter(choose_filter(tessaron::platform::environment_variable("SPDLOG_LEVEL")));
    log::set_output(std::move(logger));
    // Installed last, once the logger is in place to receive what it forwards.
    nghttp2_set_debug_vprintf_callback(&forward_nghttp2);
    return {};
}

} // namespace tessaron::desktop
