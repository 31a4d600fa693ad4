/*
 * Builds IoError values: from_code sorts an OS error into the few kinds callers test for and keeps
 * the system's message and the code itself, while invalid_data and other carry only the given text
 * and an empty code.
 */
#include "result.h"

#include <cerrno>

namespace tessaron
{

IoError IoError::from_code(std::error_code ec)
{
    auto kind = IoErrorKind::Other;
    // Comparing with std::errc goes by error condition, so a system_category code taken from errno
    // matches here too; any code not listed stays Other.
    if (ec == std::errc::no_such_file_or_directory)
    {
        kind = IoErrorKind::NotFound;
    }
    else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    {
        kind = IoErrorKind::PermissionDenied;
    }
    else if (ec == std::errc::file_exists)
    {
        kind = IoErrorKind::AlreadyExists;
    }
    else if (ec == std::errc::invalid_argument)
    {
        kind = IoErrorKind::InvalidInput;
    }
    return IoError{ kind, ec.message(), ec };
}

IoError IoError::from_errno(int err)
{
    return from_code(std::error_code{ err, std::system_category() });
}

IoError IoError::invalid_data(std::string text)
{
    return IoError{ IoErrorKind::InvalidData, std::move(text), {} };
}

IoError IoError::other(std::string text)
{
    return IoError{ IoErrorKind::Other, std::move(text), {} };
}

} // namespace tessaron
