#include "files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <fcntl.h>
#include <limits>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessaron
{

namespace
{

struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
};

// Replaced only while no file work runs, so a step never meets a hook being destroyed.
std::atomic<FileStepHook*> step_hook{ nullptr };

void step(FileStep what, std::filesystem::path const& path)
{
    if (auto const* hook = step_hook.load(std::memory_order_acquire))
    {
        (*hook)(what, path);
    }
}

struct ReadRun
{
    std::size_t bytes = 0;
    int error = 0; // the errno of the read that failed, else 0
};

// Reads into `data` until its `size` bytes are filled or the file ends, going on after EINTR:
// fewer bytes than asked with no error mean the end of the file.
ReadRun read_full(int fd, char* data, std::size_t size)
{
    auto run = ReadRun{};
    while (run.bytes < size)
    {
        auto const n = ::read(fd, data + run.bytes, size - run.bytes);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            run.error = n < 0 ? errno : 0;
            break;
        }
        run.bytes += static_cast<std::size_t>(n);
    }
    return run;
}

// Writes the pieces (strings or views) in order, with as few system calls as they allow: every
// byte, or the OS error of a write (some of the bytes may have been written then).
template <class Piece>
IoResult<void> write_pieces(int fd, std::span<Piece const> pieces)
{
    constexpr auto MAX_PIECES = std::size_t{ 64 };
    auto vectors = std::array<iovec, MAX_PIECES>{};
    auto next = std::size_t{ 0 };   // the first piece not handed over yet
    auto offset = std::size_t{ 0 }; // bytes of that piece written already
    while (next < pieces.size())
    {
        auto count = std::size_t{ 0 };
        auto asked = std::size_t{ 0 };
        for (auto i = next; i < pieces.size() && count < MAX_PIECES; ++i)
        {
            auto const skip = i == next ? offset : 0;
            vectors[count++] = iovec{ const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip };
            asked += pieces[i].size() - skip;
        }
        auto const n = ::writev(fd, vectors.data(), static_cast<int>(count));
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return Unexpected{ IoError::from_errno(errno) };
        }
        if (n == 0 && asked > 0)
        {
            return Unexpected{ IoError::from_errno(EIO) };
        }
        // Past the pieces written whole, into the one written in part.
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size() - offset)
        {
            left -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += left;
    }
    return {};
}

// Writes every byte, syncs when asked, and closes the file.
IoResult<void> write_all(Fd& file, std::filesystem::path const& path, std::string_view bytes,
                         Durability durability = Durability::Buffered)
{
    step(FileStep::Writing, path);
    if (auto written = write_pieces(file.fd, std::span<std::string_view const>{ &bytes, 1 }); !written)
    {
        return written;
    }
    if (durability == Durability::Synced && ::fdatasync(file.fd) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    auto const closed = ::close(file.fd);
    file.fd = -1;
    if (closed != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return {};
}

// Opens the path with the flags; with Links::Refuse through its folder, opened without
// following a link, and without following a link at the file's own name, and only a regular
// file (opened without waiting, as a pipe would make it). -1 with errno set otherwise.
int open_path(std::filesystem::path const& path, int flags, Links links, mode_t mode = 0644)
{
    // An exclusive create either makes a new regular file or fails: nothing that was there
    // before is opened, so neither the wait of a pipe nor the type check applies.
    auto const creates_new = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (links == Links::Follow)
    {
        step(FileStep::Opening, path);
        return ::open(path.c_str(), flags | O_CLOEXEC, mode);
    }
    auto const parent = path.parent_path();
    auto folder = Fd{ ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
    if (folder.fd < 0)
    {
        // a link in the folder's place: O_DIRECTORY with O_NOFOLLOW answers ENOTDIR
        struct stat st = {};
        auto const err = errno;
        errno = err == ENOTDIR && ::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : err;
        return -1;
    }
    step(FileStep::Opening, path);
    auto const fd = ::openat(folder.fd, path.filename().c_str(),
                             flags | O_NOFOLLOW | O_CLOEXEC | (creates_new ? 0 : O_NONBLOCK), mode);
    if (fd < 0 || creates_new)
    {
        return fd;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        auto const err = ::fstat(fd, &st) != 0 ? errno : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    // Waiting reads and writes again, as a file opened the usual way has them.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    {
        auto const err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    step(FileStep::Opened, path);
    return fd;
}

FileId id_of(struct stat const& st)
{
    return FileId{ .device = static_cast<std::uint64_t>(st.st_dev), .inode = static_cast<std::uint64_t>(st.st_ino) };
}

} // namespace

void set_file_step_hook(FileStepHook hook)
{
    auto* const next = hook ? new FileStepHook{ std::move(hook) } : nullptr;
    delete step_hook.exchange(next, std::memory_order_acq_rel);
}

IoResult<FileId> file_id(std::filesystem::path const& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return id_of(st);
}

IoResult<std::uint64_t> regular_file_length(std::filesystem::path const& path, Links links)
{
    struct stat st = {};
    if (links == Links::Follow)
    {
        if (::stat(path.c_str(), &st) != 0)
        {
            return Unexpected{ IoError::from_errno(errno) };
        }
    }
    else
    {
        auto const parent = path.parent_path();
        auto folder = Fd{ ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) };
        if (folder.fd < 0)
        {
            auto const err = errno;
            struct stat link = {};
            return Unexpected{ IoError::from_errno(
                err == ENOTDIR && ::lstat(parent.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? ELOOP : err) };
        }
        if (::fstatat(folder.fd, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            return Unexpected{ IoError::from_errno(errno) };
        }
        if (S_ISLNK(st.st_mode))
        {
            return Unexpected{ IoError::from_errno(ELOOP) };
        }
    }
    if (!S_ISREG(st.st_mode))
    {
        return Unexpected{ IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL) };
    }
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::string> read_file(std::filesystem::path const& path)
{
    auto file = Fd{ ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (file.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    // Read straight into the text, sized by the file's length and one byte more, so that the
    // end is seen without a second buffer; a file that grows meanwhile is read to its end.
    struct stat st = {};
    auto const length = ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    auto out = std::string{};
    auto filled = std::size_t{ 0 };
    auto error = 0;
    auto at_end = false;
    for (auto room = std::max<std::size_t>(length + 1, 4096); !at_end && error == 0; room *= 2)
    {
        out.resize_and_overwrite(room, [&](char* data, std::size_t size)
        {
            auto const run = read_full(file.fd, data + filled, size - filled);
            filled += run.bytes;
            error = run.error;
            at_end = error == 0 && filled < size;
            return filled;
        });
    }
    if (error != 0)
    {
        return Unexpected{ IoError::from_errno(error) };
    }
    return out;
}

namespace
{

std::string_view file_type_name(mode_t mode)
{
    if (S_ISLNK(mode))
    {
        return "a link";
    }
    if (S_ISFIFO(mode))
    {
        return "a pipe";
    }
    if (S_ISDIR(mode))
    {
        return "a folder";
    }
    if (S_ISSOCK(mode))
    {
        return "a socket";
    }
    return "a device";
}

} // namespace

IoResult<std::optional<std::string>> read_small_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto file = Fd{ ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };
    if (file.fd < 0)
    {
        auto const err = errno;
        struct stat st = {};
        if (err == ENOENT)
        {
            return std::optional<std::string>{};
        }
        // O_NOFOLLOW answers ELOOP for a link at the name; a folder or a device without read
        // access answers on its own.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        {
            return Unexpected{ IoError::invalid_data(
                fmt::format("not a regular file: {}", file_type_name(st.st_mode))) };
        }
        return Unexpected{ IoError::from_errno(err) };
    }
    struct stat st = {};
    if (::fstat(file.fd, &st) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    if (!S_ISREG(st.st_mode))
    {
        return Unexpected{ IoError::invalid_data(fmt::format("not a regular file: {}", file_type_name(st.st_mode))) };
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("larger than {} bytes", max_bytes)) };
    }
    // One byte more than allowed, so that a file that grew since the check is seen as too large.
    auto out = std::string(max_bytes + 1, '\0');
    auto const run = read_full(file.fd, out.data(), out.size());
    if (run.error != 0)
    {
        return Unexpected{ IoError::from_errno(run.error) };
    }
    auto const filled = run.bytes;
    if (filled > max_bytes)
    {
        return Unexpected{ IoError::invalid_data(fmt::format("larger than {} bytes", max_bytes)) };
    }
    out.resize(filled);
    return std::optional<std::string>{ std::move(out) };
}

IoResult<void> write_file(std::filesystem::path const& path, std::string_view bytes, Durability durability)
{
    auto file = Fd{ ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) };
    if (file.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return write_all(file, path, bytes, durability);
}

IoResult<void> create_dirs(std::filesystem::path const& folder)
{
    auto ec = std::error_code{};
    std::filesystem::create_directories(folder, ec);
    if (ec)
    {
        return Unexpected{ IoError::from_code(ec) };
    }
    return {};
}

IoResult<void> sync_folder(std::filesystem::path const& folder)
{
    auto dir = Fd{ ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (dir.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    if (::fsync(dir.fd) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    step(FileStep::FolderSynced, folder);
    return {};
}

namespace
{

// Closes the descriptors handed to it, one after the other, on a thread of its own. Made at the
// first use and never destroyed: descriptors still queued when the process ends are closed by
// the system.
class BackgroundCloser
{
public:
    static BackgroundCloser& instance()
    {
        static auto* const closer = new BackgroundCloser{};
        return *closer;
    }

    void close_later(int fd)
    {
        {
            auto const lock = std::lock_guard{ mutex_ };
            queued_.push_back(fd);
        }
        wake_.notify_one();
    }

private:
    BackgroundCloser()
    {
        std::thread{ [this] { run(); } }.detach();
    }

    [[noreturn]] void run()
    {
        auto closing = std::vector<int>{};
        for (;;)
        {
            {
                auto lock = std::unique_lock{ mutex_ };
                wake_.wait(lock, [this] { return !queued_.empty(); });
                closing.swap(queued_);
            }
            for (auto const fd : closing)
            {
                ::close(fd);
            }
            closing.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> queued_;
};

} // namespace

ReplacedFile ReplacedFile::hold(std::filesystem::path const& path)
{
    // O_PATH holds the file without opening its content: no read access needed, and no wait on
    // a FIFO; O_NOFOLLOW holds a link itself, which is what the rename replaces.
    return ReplacedFile{ ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
}

ReplacedFile::ReplacedFile(ReplacedFile&& other) noexcept : fd_{ std::exchange(other.fd_, -1) } {}

ReplacedFile::~ReplacedFile()
{
    if (fd_ >= 0)
    {
        BackgroundCloser::instance().close_later(fd_);
    }
}

IoResult<void> rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    {
        return {};
    }
    auto const err = errno;
    if (err != EINVAL && err != ENOSYS)
    {
        return Unexpected{ IoError::from_errno(err) };
    }
    return rename_no_replace_by_link(from, to);
}

IoResult<void> rename_no_replace_by_link(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::link(from.c_str(), to.c_str()) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    if (::unlink(from.c_str()) != 0)
    {
        auto const unlink_err = errno;
        ::unlink(to.c_str());
        return Unexpected{ IoError::from_errno(unlink_err) };
    }
    return {};
}

namespace
{

// Copies the regular file open as `in` to `to`; see copy_file_exclusive.
IoResult<void> copy_open_file(int in, std::filesystem::path const& to)
{
    struct stat st
    {
    };
    if (::fstat(in, &st) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    if (!S_ISREG(st.st_mode))
    {
        return Unexpected{ IoError::from_errno(EINVAL) };
    }
    auto out = Fd{ ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777) };
    if (out.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    auto const fail = [&](int err) -> IoResult<void>
    {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(to.c_str());
        return Unexpected{ IoError::from_errno(err) };
    };
    // Exactly the length the source had when it was opened is copied; a source that shrinks or
    // grows meanwhile fails the copy, since the caller removes the source once it succeeded.
    auto offset = off_t{ 0 };
    while (offset < st.st_size)
    {
        auto const n = ::sendfile(out.fd, in, &offset, static_cast<std::size_t>(st.st_size - offset));
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return fail(errno);
        }
        if (n == 0)
        {
            break;
        }
    }
    struct stat source_after
    {
    };
    struct stat copied
    {
    };
    if (::fstat(in, &source_after) != 0 || ::fstat(out.fd, &copied) != 0)
    {
        return fail(errno);
    }
    if (offset != st.st_size || source_after.st_size != st.st_size || copied.st_size != st.st_size)
    {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(to.c_str());
        return Unexpected{ IoError::other(fmt::format("copy incomplete: {} of {} bytes copied, the source now holds {}",
                                                      offset, st.st_size, source_after.st_size)) };
    }
    // The copy replaces the source, which is removed next: its bytes must be on disk first.
    if (::fsync(out.fd) != 0)
    {
        return fail(errno);
    }
    auto const closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0)
    {
        auto const err = errno;
        ::unlink(to.c_str());
        return Unexpected{ IoError::from_errno(err) };
    }
    return {};
}

} // namespace

IoResult<void> copy_file_exclusive(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto in = Fd{ ::open(from.c_str(), O_RDONLY | O_CLOEXEC) };
    if (in.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return copy_open_file(in.fd, to);
}

IoResult<void> copy_file_exclusive(InputFile const& from, std::filesystem::path const& to)
{
    return copy_open_file(from.handle_, to);
}

IoResult<void> write_private_file(std::filesystem::path const& path, std::string_view bytes, Durability durability)
{
    auto file = Fd{ ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) };
    if (file.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    // the creation mode does not reach a file that already existed
    if (::fchmod(file.fd, 0600) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return write_all(file, path, bytes, durability);
}

IoResult<InputFile> InputFile::open(std::filesystem::path const& path, Links links)
{
    auto const fd = open_path(path, O_RDONLY, links);
    if (fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    // only a hint for a larger read-ahead; its failure changes nothing
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return InputFile{ fd };
}

IoResult<std::size_t> InputFile::read(std::span<std::byte> buffer)
{
    for (;;)
    {
        auto const n = ::read(handle_, buffer.data(), buffer.size());
        if (n >= 0)
        {
            return static_cast<std::size_t>(n);
        }
        // a signal that came before any byte was read is not a failure of the read
        if (errno != EINTR)
        {
            return Unexpected{ IoError::from_errno(errno) };
        }
    }
}

IoResult<FileId> InputFile::id() const
{
    struct stat st = {};
    if (::fstat(handle_, &st) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return id_of(st);
}

std::filesystem::path InputFile::reopen_path() const
{
    return fmt::format("/proc/self/fd/{}", handle_);
}

InputFile::InputFile(InputFile&& other) noexcept : handle_{ std::exchange(other.handle_, -1) } {}

InputFile& InputFile::operator=(InputFile&& other) noexcept
{
    if (this != &other)
    {
        if (handle_ >= 0)
        {
            ::close(handle_);
        }
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

InputFile::~InputFile()
{
    if (handle_ >= 0)
    {
        ::close(handle_);
    }
}

} // namespace tessaron

namespace tessaron
{

IoResult<AppendFile> AppendFile::open(std::filesystem::path const& path, Links links)
{
    auto const fd = open_path(path, O_WRONLY | O_APPEND, links);
    if (fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return AppendFile{ fd };
}

IoResult<AppendFile> AppendFile::create(std::filesystem::path const& path, Links links)
{
    // Created exclusively and never through a link: whatever is left at the path (the file of an
    // interrupted write, or a link planted there) is removed, not written through, and the create
    // is tried once more.
    constexpr auto flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    auto fd = open_path(path, flags, links);
    if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
    {
        fd = open_path(path, flags, links);
    }
    if (fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return AppendFile{ fd };
}

IoResult<void> AppendFile::append(std::string_view bytes)
{
    if (handle_ < 0)
    {
        return Unexpected{ IoError::from_errno(EBADF) };
    }
    return write_pieces(handle_, std::span<std::string_view const>{ &bytes, 1 });
}

IoResult<void> AppendFile::append(std::span<std::string const> pieces)
{
    if (handle_ < 0)
    {
        return Unexpected{ IoError::from_errno(EBADF) };
    }
    return write_pieces(handle_, pieces);
}

IoResult<void> AppendFile::sync()
{
    if (handle_ < 0)
    {
        return Unexpected{ IoError::from_errno(EBADF) };
    }
    if (::fdatasync(handle_) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return {};
}

IoResult<void> AppendFile::close()
{
    if (handle_ < 0)
    {
        return {};
    }
    // the descriptor is gone after close() whatever it answers, so it is never closed twice
    auto const closed = ::close(std::exchange(handle_, -1));
    if (closed != 0 && errno != EINTR)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return {};
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_{ std::exchange(other.handle_, -1) } {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept
{
    if (this != &other)
    {
        if (handle_ >= 0)
        {
            ::close(handle_);
        }
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

AppendFile::~AppendFile()
{
    if (handle_ >= 0)
    {
        ::close(handle_);
    }
}

IoResult<void> truncate_file(std::filesystem::path const& path, std::uint64_t length, Links links)
{
    auto file = Fd{ open_path(path, O_WRONLY, links) };
    if (file.fd < 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    {
        return Unexpected{ IoError::from_errno(EFBIG) };
    }
    if (::ftruncate(file.fd, static_cast<off_t>(length)) != 0 || ::fdatasync(file.fd) != 0)
    {
        return Unexpected{ IoError::from_errno(errno) };
    }
    return {};
}

} // namespace tessaron
