#pragma once

#include "files.h"
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron
{

// Seconds without progress after which an unfinished upload is given up.
inline constexpr std::uint64_t SESSION_MAX_AGE = 604800;

// One announced upload as the phone sends it.
struct UploadRequest
{
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
    std::optional<std::string> capture_time;
    std::optional<std::string> mime;
    std::optional<std::string> album;

    bool operator==(UploadRequest const&) const = default;
};

// An announced file whose bytes have not all been stored yet.
struct UploadSession
{
    std::string id;        // 32 lower-case hex digits, a random UUID version 4 without hyphens
    std::string device_fp; // fingerprint of the announcing phone's client certificate
    std::string name;      // sanitised file name
    std::uint64_t size = 0;
    std::string hash;
    std::optional<std::string> capture_time;
    std::optional<std::string> mime;
    std::optional<std::string> album;
    std::uint64_t created_at = 0;    // Unix seconds
    std::uint64_t last_progress = 0; // Unix seconds; created_at until bytes were written

    bool operator==(UploadSession const&) const = default;
};

// The unfinished uploads in creation order, and the file they are kept in.
struct SessionStore
{
    std::filesystem::path path;
    std::vector<UploadSession> sessions;
    // Reused by every save; holds one piece of the file at a time.
    mutable std::string write_buffer = {};
};

// The current system time in whole Unix seconds; 0 when the clock reads before 1970.
[[nodiscard]] std::uint64_t unix_seconds_now();

// A new upload id: 16 random bytes with the UUID version 4 and variant bits set, as 32 lower-case
// hex digits. Fails only when the system's random source does.
[[nodiscard]] IoResult<std::string> new_upload_id();

// The store kept in the file; a missing file gives an empty store. Other read errors are returned
// as they are; content that does not parse is an error of kind InvalidData with the reader's text.
[[nodiscard]] IoResult<SessionStore> load_sessions(std::filesystem::path const& path);

// The sessions in the bytes of the sessions file: a JSON array of session objects. Content that
// does not parse (any bad element) is an error of kind InvalidData with the reader's text.
[[nodiscard]] IoResult<std::vector<UploadSession>> parse_sessions(std::string_view bytes);

// Whether the text has the form of an upload id: 32 lower-case hex digits.
[[nodiscard]] bool is_upload_id(std::string_view text);

// Writes the whole list, compact, through the atomic write, creating the parent folder first.
[[nodiscard]] IoResult<void> save_sessions(SessionStore const& store);
// The same save up to the commit: the list is written to the atomic write, which the caller
// commits (or drops).
[[nodiscard]] IoResult<AtomicWrite> write_sessions(SessionStore const& store);

// A copy of the first session of that device with exactly that name, size and hash, or none.
[[nodiscard]] std::optional<UploadSession> find_resumable_session(SessionStore const& store,
                                                                  std::string_view device_fp,
                                                                  std::string_view name, std::uint64_t size,
                                                                  std::string_view hash);

// The first session with that id, in the list itself (so that its progress can be updated in
// place), or null.
[[nodiscard]] UploadSession* find_session(SessionStore& store, std::string_view id);
[[nodiscard]] UploadSession const* find_session(SessionStore const& store, std::string_view id);

// A copy of the first session with that id, or none.
[[nodiscard]] std::optional<UploadSession> clone_session(SessionStore const& store, std::string_view id);

// Appends a new session for the announced upload (created_at = last_progress = now) and saves the
// list. Returns a copy of it; when the save fails the error is returned and the session stays in
// the list in memory.
[[nodiscard]] IoResult<UploadSession> create_upload_session(SessionStore& store, std::string_view device_fp,
                                                            UploadRequest const& request);
// The same change in memory alone; fails only when no upload id can be made (nothing changes then).
[[nodiscard]] IoResult<UploadSession> add_upload_session(SessionStore& store, std::string_view device_fp,
                                                         UploadRequest const& request);

// Takes the session with that id out of the list and saves the list. None (and no write) for an
// unknown id; when the save fails the error is returned and the session is out of the list anyway.
[[nodiscard]] IoResult<std::optional<UploadSession>> remove_session(SessionStore& store, std::string_view id);
// The same change in memory alone.
[[nodiscard]] std::optional<UploadSession> take_session(SessionStore& store, std::string_view id);

// Takes out every session whose last progress lies more than max_age seconds before now (a
// progress time after now counts as no age) and saves the list when any was taken out. Returns
// them in their former order; when the save fails the error is returned and they are gone anyway.
[[nodiscard]] IoResult<std::vector<UploadSession>> expire_sessions(SessionStore& store, std::uint64_t max_age,
                                                                   std::uint64_t now);
// The same change in memory alone.
[[nodiscard]] std::vector<UploadSession> take_expired_sessions(SessionStore& store, std::uint64_t max_age,
                                                               std::uint64_t now);

} // namespace tessaron
