#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaron
{

// How a file's path is opened: following links (the default), or refusing them, for files in a
// folder that others may write into. With Refuse neither the file nor the folder that holds it
// may be a link (the OS error ELOOP, "Too many levels of symbolic links", otherwise), and the file
// must be a regular one (EINVAL otherwise; a pipe is never waited on). The folders above it are
// followed as usual.
enum class Links
{
    Follow,
    Refuse,
};

// Which file a name or an open file stands for: the same file on the same volume has one id.
struct FileId
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(FileId const&, FileId const&) = default;
};

// The id of what the path itself names, links not followed (a link has an id of its own); the OS
// error otherwise.
[[nodiscard]] IoResult<FileId> file_id(std::filesystem::path const& path);

// The length of the regular file at the path (links as told); the OS error otherwise (kind
// NotFound for a missing file).
[[nodiscard]] IoResult<std::uint64_t> regular_file_length(std::filesystem::path const& path,
                                                          Links links = Links::Follow);

// The whole file's bytes; the OS error (kind NotFound for a missing file) otherwise.
[[nodiscard]] IoResult<std::string> read_file(std::filesystem::path const& path);

// A small file of the program's own (a lock's owner, a socket's address, a remembered choice) in a
// folder that others may plant things in: opened without following a link at its name and without
// waiting for a writer, as a pipe would make it, then read whole. None when nothing is at the path;
// an error of kind InvalidData when the name holds anything but a regular file ("not a regular file:
// a link", "... a pipe", ...) or a file of more than `max_bytes` ("larger than N bytes"); the OS
// error when it cannot be read. Never reads more than `max_bytes` + 1 bytes.
[[nodiscard]] IoResult<std::optional<std::string>> read_small_file(std::filesystem::path const& path,
                                                                   std::size_t max_bytes);

enum class Durability
{
    Buffered, // the bytes may still sit in the page cache when the call returns
    Synced,   // the bytes are on the disk when the call returns
};

// Writes the bytes to the file, creating it or truncating an old one.
[[nodiscard]] IoResult<void> write_file(std::filesystem::path const& path, std::string_view bytes,
                                        Durability durability = Durability::Buffered);

// Creates the folder with all missing parents (an existing folder is fine).
[[nodiscard]] IoResult<void> create_dirs(std::filesystem::path const& folder);

// Returns once the folder's own entries (names created, renamed or removed in it) are on the
// disk; the OS error otherwise. Blocking.
[[nodiscard]] IoResult<void> sync_folder(std::filesystem::path const& folder);

// The file a rename is about to replace, held by a handle while the rename runs. The rename then
// only drops the name; the file's blocks are freed at the last close, which on ext4 (with discard)
// is a wait of its own that grows with the file and with the disk's queue: about 1.5 ms for
// 1.5 MB and 13 ms for 20 MB here on an idle disk, 2 to 4 ms for a single block on a busy one.
// Letting go hands that close to a background thread that does nothing else. Holds nothing
// when nothing can be held at the path (none there, no access); the rename is the same then.
class ReplacedFile
{
public:
    [[nodiscard]] static ReplacedFile hold(std::filesystem::path const& path);
    // Holds nothing.
    ReplacedFile() = default;
    ReplacedFile(ReplacedFile&& other) noexcept;
    ReplacedFile& operator=(ReplacedFile&&) = delete;
    ~ReplacedFile();

private:
    explicit ReplacedFile(int fd) : fd_{ fd } {}

    int fd_ = -1;
};

// Moves `from` to `to` only when nothing exists at `to` (kind AlreadyExists otherwise), atomically:
// a name that appears between a check and the move is never replaced. Fails with the OS error
// (EXDEV across file systems). On a file system that cannot rename without replacing, the move
// is rename_no_replace_by_link.
[[nodiscard]] IoResult<void> rename_no_replace(std::filesystem::path const& from,
                                               std::filesystem::path const& to);

// The same move by a hard link at `to`, which fails (kind AlreadyExists) when the name exists in
// any form, then the removal of `from`; when that removal fails the link goes again.
[[nodiscard]] IoResult<void> rename_no_replace_by_link(std::filesystem::path const& from,
                                                       std::filesystem::path const& to);

// Copies the regular file `from` to a new file `to`, created exclusively (kind AlreadyExists when
// the name is taken), with the content flushed to disk. Exactly the length that `from` had when it
// was opened is copied; fewer bytes, or a source whose length changed meanwhile, fail the copy
// (kind Other). A failed copy removes what it created and never touches `from`.
[[nodiscard]] IoResult<void> copy_file_exclusive(std::filesystem::path const& from,
                                                 std::filesystem::path const& to);

// Like write_file, but the file ends up readable and writable by its owner only, also when it
// existed before (private keys).
[[nodiscard]] IoResult<void> write_private_file(std::filesystem::path const& path, std::string_view bytes,
                                                Durability durability = Durability::Buffered);

// A file opened for one sequential pass; closed when the object goes.
class InputFile
{
public:
    // The open file, or the OS error (kind NotFound for a missing file).
    [[nodiscard]] static IoResult<InputFile> open(std::filesystem::path const& path, Links links = Links::Follow);

    // Reads up to buffer.size() bytes: the count read (0 at the end of the file; fewer than asked
    // is normal), or the OS error of the read.
    [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buffer);

    // The open file's id.
    [[nodiscard]] IoResult<FileId> id() const;

    // A path that opens this very file again, wherever its name leads meanwhile, for a library
    // that opens files only by path; valid while this object lives.
    [[nodiscard]] std::filesystem::path reopen_path() const;

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(InputFile const&) = delete;
    InputFile& operator=(InputFile const&) = delete;
    ~InputFile();

private:
    friend IoResult<void> copy_file_exclusive(InputFile const& from, std::filesystem::path const& to);

    explicit InputFile(int handle) : handle_{ handle } {}

    int handle_ = -1;
};

// copy_file_exclusive from a file already open, whatever its name leads to by now; its read
// position is neither used nor moved.
[[nodiscard]] IoResult<void> copy_file_exclusive(InputFile const& from, std::filesystem::path const& to);

// An existing file opened to add bytes at its end; closed when the object goes.
class AppendFile
{
public:
    // The open file, or the OS error (kind NotFound for a missing file); never creates the file.
    [[nodiscard]] static IoResult<AppendFile> open(std::filesystem::path const& path, Links links = Links::Follow);
    // A new empty file, created exclusively: a file or link already at the path is removed first,
    // never written through (with Links::Refuse a link in the folder's place is refused as well);
    // or the OS error.
    [[nodiscard]] static IoResult<AppendFile> create(std::filesystem::path const& path, Links links = Links::Follow);

    // Writes all the bytes at the end of the file, or the OS error of a write (some of the bytes
    // may have been written then).
    [[nodiscard]] IoResult<void> append(std::string_view bytes);
    // The same for several pieces, in order, with as few system calls as they allow.
    [[nodiscard]] IoResult<void> append(std::span<std::string const> pieces);

    // Returns once the written bytes are on the disk; the OS error otherwise. Blocking.
    [[nodiscard]] IoResult<void> sync();

    // Closes the file now; the OS error of the close.
    [[nodiscard]] IoResult<void> close();

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(AppendFile const&) = delete;
    AppendFile& operator=(AppendFile const&) = delete;
    ~AppendFile();

private:
    explicit AppendFile(int handle) : handle_{ handle } {}

    int handle_ = -1;
};

// Stores the bytes in the file through a sibling "<name>.tmp" renamed over it, so that a reader
// sees the old or the new complete file. If the rename fails, the target is removed and the
// rename repeated; that second rename's error is the result. After the rename the folder is
// synced, so the new name survives a power loss; that sync's error is the result then.
[[nodiscard]] IoResult<void> write_atomic(std::filesystem::path const& target, std::string_view bytes);

// Whether a commit syncs the folder after its rename. Skip leaves the new name to the file
// system's next commit of that folder: after a power loss before it, the target may hold its old
// content again (never an empty or partial file, since the sibling is synced before the rename).
// Only for a change whose loss the program recovers from on its own.
enum class FolderSync
{
    Sync,
    Skip,
};

// The same atomic write with the bytes handed over in pieces, so that a large state file is never
// held whole in memory: each piece goes to the sibling "<name>.tmp" as it comes, and commit()
// syncs the sibling and renames it over the target (as write_atomic does). Dropped before its
// bytes were synced, the sibling is removed; the target is untouched until the rename.
class AtomicWrite
{
public:
    // Creates the sibling, cutting an old one to 0 bytes.
    [[nodiscard]] static IoResult<AtomicWrite> begin(std::filesystem::path const& target);

    // Appends the bytes to the sibling; the OS error otherwise.
    [[nodiscard]] IoResult<void> write(std::string_view bytes);
    // Writes `pending` out and empties it once it holds at least `piece` bytes.
    [[nodiscard]] IoResult<void> write_if_full(std::string& pending, std::size_t piece = PIECE);

    // Bytes gathered before a piece is written.
    static constexpr std::size_t PIECE = 256 * 1024;

    // Syncs and closes the sibling, renames it over the target and (as told) syncs the folder;
    // the first error otherwise.
    [[nodiscard]] IoResult<void> commit(FolderSync folder = FolderSync::Sync);

    [[nodiscard]] std::filesystem::path const& target() const
    {
        return target_;
    }

    AtomicWrite(AtomicWrite&& other) noexcept;
    AtomicWrite& operator=(AtomicWrite&&) = delete;
    AtomicWrite(AtomicWrite const&) = delete;
    AtomicWrite& operator=(AtomicWrite const&) = delete;
    ~AtomicWrite();

private:
    AtomicWrite(std::filesystem::path target, std::filesystem::path tmp, AppendFile file);

    std::filesystem::path target_;
    std::filesystem::path tmp_;
    std::optional<AppendFile> file_; // none once closed
};

// Cuts an existing file to `length` bytes and returns once that is on the disk; never creates the
// file. The OS error otherwise. Blocking.
[[nodiscard]] IoResult<void> truncate_file(std::filesystem::path const& path, std::uint64_t length,
                                           Links links = Links::Follow);

// Steps of the file layer that no result shows, for the tests that must see or reach them.
enum class FileStep
{
    Opening,      // InputFile, AppendFile or truncate_file is about to open a file (with
                  // Links::Refuse its folder is open already)
    Opened,       // such a file was opened with Links::Refuse and is a regular file
    Writing,      // write_file or write_private_file opened its file and is about to write it
    FolderSynced, // sync_folder put a folder's entries on the disk
};

using FileStepHook = std::function<void(FileStep step, std::filesystem::path const& path)>;

// For tests only: the hook is called at each step with the file's or the folder's path, on the
// thread that takes the step; there is none in the program. Set and removed (an empty hook) while
// no file work runs.
void set_file_step_hook(FileStepHook hook);

} // namespace tessaron
