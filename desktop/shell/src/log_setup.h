#pragma once

// The program's logging: the daily log files in the data folder's "logs", written by one thread
// behind a bounded queue, the console, the filter, and the clean-up of old files at start.

#include "logging.h"
#include "result.h"

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tessaron::desktop
{

// Log files last written before now minus this are removed at start.
inline constexpr auto LOG_RETENTION = std::chrono::seconds{ 1'209'600 };
// Lines the queue in front of the log-file writer holds at most.
inline constexpr std::size_t LOG_QUEUE_LINES = 128'000;
// Every log file's name begins with it.
inline constexpr std::string_view LOG_FILE_PREFIX = "desktop.log";

// The data folder's "logs".
[[nodiscard]] std::filesystem::path log_folder(std::filesystem::path const& data_dir);

// "desktop.log.YYYY-MM-DD", the UTC date of the time.
[[nodiscard]] std::string log_file_name(std::chrono::system_clock::time_point time);

// Removes, as files, the entries of the folder whose name begins with "desktop.log" (byte for
// byte) and whose last-write time is strictly earlier than now minus LOG_RETENTION. A folder that
// cannot be listed, an entry that cannot be read and a removal that fails (a folder) are skipped;
// the listing goes on after them. A link counts by its own last-write time and is removed itself,
// never its target.
void remove_old_logs(std::filesystem::path const& folder, std::filesystem::file_time_type now);

// The filter of the process: the value of SPDLOG_LEVEL when it is set and a valid filter, else the
// default (INFO and above; WARN and above from the mDNS responder and the HTTP libraries).
[[nodiscard]] log::Filter choose_filter(std::optional<std::string> const& spdlog_level);

// Console colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 text.
[[nodiscard]] bool console_colours(std::optional<std::string> const& no_color);

// A line of the log's form as the console shows it: with colours, the time and the target dimmed
// and the level in its colour; without, unchanged.
[[nodiscard]] std::string console_line(std::string_view line, log::Level level, bool colours);

// The log file's writer: call sites hand lines to a queue of `capacity` lines and return at once;
// one thread writes them to the daily file of each line's UTC date in the folder, appending to an
// existing file. A line that arrives while the queue is full is dropped. Lines are written as
// they come; nothing is flushed when the writer goes.
class QueuedFileSink final : public spdlog::sinks::sink
{
public:
    // Opens today's file (creating it when missing) and starts the writer thread; fails with the
    // open's error.
    [[nodiscard]] static Result<std::shared_ptr<QueuedFileSink>, IoError>
    open(std::filesystem::path folder, std::size_t capacity = LOG_QUEUE_LINES);

    ~QueuedFileSink() override;
    QueuedFileSink(QueuedFileSink const&) = delete;
    QueuedFileSink& operator=(QueuedFileSink const&) = delete;

    void log(spdlog::details::log_msg const& msg) override;
    void flush() override {}
    void set_pattern(std::string const&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Lines dropped because the queue was full.
    [[nodiscard]] std::uint64_t dropped() const;
    // Blocks until every queued line has been written (for tests and the log's own readers).
    void wait_written();

    // Keeps the writer from taking lines while it lives (tests fill the queue with it).
    class Hold
    {
    public:
        explicit Hold(QueuedFileSink& sink);
        ~Hold();
        Hold(Hold const&) = delete;
        Hold& operator=(Hold const&) = delete;

    private:
        QueuedFileSink& sink_;
    };

private:
    struct Line
    {
        std::chrono::system_clock::time_point time;
        std::string text;
    };

    QueuedFileSink(std::filesystem::path folder, std::size_t capacity, std::FILE* file, std::string file_name);
    void run();
    void write(Line const& line);

    std::filesystem::path const folder_;
    std::size_t const capacity_;
    std::FILE* file_;       // writer thread only (after construction)
    std::string file_name_; // writer thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Line> queue_; // under mutex_
    std::uint64_t dropped_ = 0; // under mutex_
    bool writing_ = false;   // under mutex_: a batch is being written
    bool held_ = false;      // under mutex_
    bool stop_ = false;      // under mutex_
    std::thread writer_;
};

// The console output: standard output, one line per event, coloured or not.
class ConsoleSink final : public spdlog::sinks::sink
{
public:
    explicit ConsoleSink(bool colours, std::FILE* out = stdout) : colours_{ colours }, out_{ out } {}

    void log(spdlog::details::log_msg const& msg) override;
    void flush() override;
    void set_pattern(std::string const&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    bool const colours_;
    std::FILE* const out_;
    std::mutex mutex_;
};

// Installs the process's logging: the log file in the folder behind its queue and the console
// (colours from NO_COLOR), the filter from SPDLOG_LEVEL, and the HTTP/2 library's own messages
// routed into them (target "nghttp2", DEBUG). Fails when the log file cannot be opened; then
// nothing was changed.
[[nodiscard]] Result<void, IoError> setup_logging(std::filesystem::path const& folder);

} // namespace tessaron::desktop
