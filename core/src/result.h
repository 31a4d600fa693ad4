#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace tessaron
{

// Every operation that can fail returns a Result; nothing is thrown across a module.
template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Unexpected = std::unexpected<E>;

enum class IoErrorKind
{
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidData,
    InvalidInput,
    Other,
};

// An I/O failure: its kind and the text shown to the user (the operating system's error text,
// or the reader's message for invalid data).
struct IoError
{
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
    std::error_code code; // the OS error when there is one

    // Kind and text from an OS error code ("No such file or directory" for ENOENT).
    [[nodiscard]] static IoError from_code(std::error_code ec);
    // From errno as it stands right after a failed call.
    [[nodiscard]] static IoError from_errno(int err);
    [[nodiscard]] static IoError invalid_data(std::string text);
    [[nodiscard]] static IoError other(std::string text);
};

[[nodiscard]] inline bool is_not_found(IoError const& e)
{
    return e.kind == IoErrorKind::NotFound;
}

template <class T>
using IoResult = Result<T, IoError>;

} // namespace tessaron
