/*
 * Holds the state a running server shares among its requests and loops, with a separate mutex for
 * each part: pairing tokens, paired devices, the file index, upload sessions, the set of busy
 * uploads and the re-sort. Each free function takes the lock of the part it touches, calls into
 * that part's store and returns copies, so callers go on without a lock. Index and session-list
 * changes are written through save_device and save_session_list, which receive the caller's
 * unique_lock. Expired or stored sessions are taken out and the list saved under the sessions
 * lock; their temp files are deleted only after that lock is released.
 */
#include "server/state.h"

#include "data_dir.h"
#include "logging.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaron::server
{
namespace
{

namespace fs = std::filesystem;

// The name, size and hash that identify a stored file in the index.
struct FileKey
{
    // Views into an entry's strings: a key stays valid only while the entry it was made from is
    // neither moved nor freed.
    std::string_view name;
    std::uint64_t size = 0;
    std::string_view hash;

    bool operator==(FileKey const&) const = default;
};

struct FileKeyHash
{
    std::size_t operator()(FileKey const& key) const noexcept
    {
        auto const h = std::hash<std::string_view>{};
        // Equal keys give equal hashes; keys that merely collide are told apart by the defaulted
        // operator==.
        return h(key.name) ^ (h(key.hash) * 31) ^ std::hash<std::uint64_t>{}(key.size);
    }
};

// The re-sorted entries, then every current entry that none of them stands for, in its order:
// those were recorded by uploads while the files were being moved. Looked up in a table, since
// the progress of a long re-sort is saved many times.
[[nodiscard]] std::vector<IndexEntry> merge_recorded_meanwhile(std::vector<IndexEntry> resorted,
                                                               std::vector<IndexEntry> const& current)
{
    auto meanwhile = std::vector<IndexEntry>{};
    {
        // In a block of its own: the keys view strings inside `resorted`, and the insert below may
        // reallocate it, so the set must be gone first.
        auto keys = std::unordered_set<FileKey, FileKeyHash>{};
        keys.reserve(resorted.size());
        for (auto const& entry : resorted)
        {
            keys.insert(FileKey{ entry.name, entry.size, entry.hash });
        }
        for (auto const& entry : current)
        {
            // Example: resorted {a, b} and current {b, c, a} give {a, b, c}; a current entry
            // listed twice and absent from resorted is kept twice.
            if (!keys.contains(FileKey{ entry.name, entry.size, entry.hash }))
            {
                meanwhile.push_back(entry);
            }
        }
    }
    resorted.insert(resorted.end(), std::make_move_iterator(meanwhile.begin()),
                    std::make_move_iterator(meanwhile.end()));
    return resorted;
}

// Deletes the session's temporary file: the error of a failed deletion, none when it is gone
// (also when it was not there).
[[nodiscard]] std::optional<IoError> delete_temp_file(fs::path const& path)
{
    auto ec = std::error_code{};
    fs::remove(path, ec);
    // A missing file counts as deleted, so removing the same session's file a second time is not
    // an error.
    if (ec && ec != std::errc::no_such_file_or_directory)
    {
        return IoError::from_code(ec);
    }
    return std::nullopt;
}

[[nodiscard]] ServerStartError read_error(std::string what, IoError source)
{
    auto error = ServerStartError{};
    error.kind = ServerStartErrorKind::Io;
    error.what = std::move(what);
    error.source = std::move(source);
    return error;
}

} // namespace

ServerState::ServerState(Config config_in, Identity identity_in, DeviceRegistry devices_in,
                         SessionStore sessions_in, fs::path index_dir)
    : config{ std::move(config_in) }, identity{ std::move(identity_in) },
      storage_root{ config.target_dir, config.folder_layout }, status{ new_status_hub() },
      devices_{ std::move(devices_in) }, index_{ std::move(index_dir) }, sessions_{ std::move(sessions_in) },
      pairing_{}
{
}

std::string server_start_error_text(ServerStartError const& error)
{
    switch (error.kind)
    {
    case ServerStartErrorKind::Io:
        return fmt::format("could not read {}: {}", error.what, error.source.text);
    case ServerStartErrorKind::Identity:
        return identity_error_text(error.identity);
    }
    // A kind outside the two cases gives an empty text.
    return {};
}

Result<std::shared_ptr<ServerState>, ServerStartError> new_server_state(fs::path const& data_dir,
                                                                        Config config)
{
    // Each load stops the start at its first failure: an identity failure keeps its own kind, and
    // the device or session file gives an Io error that names the file.
    auto identity = load_or_create_identity(identity_dir(data_dir), config.server_name);
    if (!identity)
    {
        auto error = ServerStartError{};
        error.kind = ServerStartErrorKind::Identity;
        error.identity = std::move(identity.error());
        return Unexpected{ std::move(error) };
    }
    auto devices = load_paired_devices(paired_devices_path(data_dir));
    if (!devices)
    {
        return Unexpected{ read_error(std::string{ PAIRED_DEVICES_FILE }, std::move(devices.error())) };
    }
    auto sessions = load_sessions(sessions_path(data_dir));
    if (!sessions)
    {
        return Unexpected{ read_error(std::string{ SESSIONS_FILE }, std::move(sessions.error())) };
    }

    auto state = std::make_shared<ServerState>(std::move(config), std::move(*identity), std::move(*devices),
                                               std::move(*sessions), index_dir(data_dir));

    // A target folder that cannot be written is shown to the user, not a reason not to start.
    if (auto probe = write_probe(state->storage_root); probe)
    {
        // A writable folder clears any earlier status error; a failed probe only sets the text,
        // and the state is returned either way.
        state->status.set_error(std::nullopt);
    }
    else
    {
        state->status.set_error(storage_error_text(probe.error()));
    }
    return state;
}

IoResult<PairingPayload> start_pairing(ServerState& state, std::uint16_t port)
{
    // The hook, when set, runs before the pairing lock is taken.
    if (state.before_pairing_token)
    {
        state.before_pairing_token();
    }
    // The lambda returns the token so that the lock ends with it; a failure to make one is
    // returned before any payload is built.
    auto token = [&]
    {
        auto const lock = std::scoped_lock{ state.pairing_lock_ };
        return new_pairing_token(state.pairing_);
    }();
    if (!token)
    {
        return Unexpected{ token.error() };
    }
    // The address enumeration runs outside the lock.
    return new_pairing_payload(state.config.server_name, state.identity.fingerprint, std::move(*token), port);
}

void clear_pairing_tokens(ServerState& state)
{
    auto const lock = std::scoped_lock{ state.pairing_lock_ };
    state.pairing_.tokens.clear();
}

bool use_pairing_token(ServerState& state, std::string_view token)
{
    auto const lock = std::scoped_lock{ state.pairing_lock_ };
    // Checking and consuming happen under one lock, so two requests presenting the same token are
    // handled one after the other against the same token set.
    return consume_pairing_token(state.pairing_, token);
}

std::optional<PairedDevice> find_device(ServerState& state, std::string_view fingerprint)
{
    auto const lock = std::scoped_lock{ state.devices_lock_ };
    return find_paired_device(state.devices_, fingerprint);
}

std::vector<PairedDevice> paired_devices(ServerState& state)
{
    auto const lock = std::scoped_lock{ state.devices_lock_ };
    return state.devices_.devices;
}

IoResult<PairedDevice> add_paired_device(ServerState& state, std::string_view fingerprint,
                                         std::string_view device_name)
{
    auto const lock = std::scoped_lock{ state.devices_lock_ };
    // The temp-folder check runs while the devices lock is still held.
    return pair_device(state.devices_, fingerprint, device_name,
                       [&](std::string_view folder) { return is_temp_folder(state.storage_root, folder); });
}

IoResult<bool> remove_device(ServerState& state, std::string_view fingerprint)
{
    auto const lock = std::scoped_lock{ state.devices_lock_ };
    return remove_paired_device(state.devices_, fingerprint);
}

IoResult<std::vector<IndexEntry>> device_entries(ServerState& state, std::string_view fingerprint)
{
    auto const lock = std::scoped_lock{ state.index_lock_ };
    auto const entries = state.index_.read_device_index(fingerprint);
    if (!entries)
    {
        return Unexpected{ entries.error() };
    }
    // The list is copied out under the index lock, so the caller reads its copy without holding
    // the lock.
    return **entries;
}

IoResult<std::size_t> visit_device_entries(ServerState& state, std::string_view fingerprint, std::size_t first,
                                           std::size_t count, std::function<void(IndexEntry const&)> const& visit)
{
    auto const lock = std::scoped_lock{ state.index_lock_ };
    auto const entries = state.index_.read_device_index(fingerprint);
    if (!entries)
    {
        return Unexpected{ entries.error() };
    }
    auto const& list = **entries;
    // Visits at most `count` entries from `first` and returns the full length. Comparing `i -
    // first` means first + count is never computed, so it cannot overflow. Example: 10 entries,
    // first 8, count 5 visits 8 and 9 and returns 10; first 12 visits none.
    for (auto i = first; i < list.size() && i - first < count; ++i)
    {
        visit(list[i]);
    }
    return list.size();
}

IoResult<std::size_t> saved_entry_count(ServerState& state, std::string_view fingerprint)
{
    auto const lock = std::scoped_lock{ state.index_lock_ };
    // The index is read first, so an unreadable one gives its error instead of a count.
    if (auto const entries = state.index_.read_device_index(fingerprint); !entries)
    {
        return Unexpected{ entries.error() };
    }
    return state.index_.saved_prefix(fingerprint);
}

IoResult<std::optional<IndexEntry>> find_stored_file(ServerState& state, std::string_view fingerprint,
                                                     std::string_view name, std::uint64_t size, std::string_view hash)
{
    auto lock = std::unique_lock{ state.index_lock_ };
    auto found = state.index_.find_index_entry(fingerprint, name, size, hash);
    // Only a found entry that is still unsaved goes on to the save below, under the same lock. A
    // lookup error, an absent entry or an already saved one is returned as it stands.
    if (!found || !*found || !state.index_.is_unsaved(fingerprint, name, size, hash))
    {
        return found;
    }
    // Listed only in memory: its save failed, or is still running.
    if (auto saved = state.save_device(lock, fingerprint); !saved)
    {
        return Unexpected{ std::move(saved.error()) };
    }
    return found;
}

IoResult<void> ServerState::save_device(std::unique_lock<std::mutex>& lock, std::string_view key)
{
    // One save batcher per device key, made at that device's first save and kept afterwards.
    auto it = index_saves_.find(key);
    if (it == index_saves_.end())
    {
        it = index_saves_.try_emplace(std::string{ key }).first;
    }
    // Only the save that writes (the batch's leader) runs `write`, and it marks what it wrote as
    // saved before it lets go of the lock, so no later batch's writer can come between.
    auto written = std::optional<std::uint64_t>{};
    // The write callback takes change_count before it begins the save, so any change recorded
    // after that count stays marked unsaved.
    auto saved = it->second.save(
        lock, FolderSync::Sync,
        [&]
        {
            written = index_.change_count(key);
            return index_.begin_device_save(key);
        },
        before_save_commit);
    // written is set only in the call that ran the write; a call whose save was done by another
    // call's batch returns the result without marking anything.
    if (saved && written)
    {
        index_.mark_saved(key, *written);
    }
    return saved;
}

IoResult<void> ServerState::save_session_list(std::unique_lock<std::mutex>& lock)
{
    // All sessions share one list and one save batcher; like the index save, it passes
    // before_save_commit.
    return sessions_save_.save(lock, FolderSync::Skip, [&] { return write_sessions(sessions_); }, before_save_commit);
}

IoResult<void> record_stored_file(ServerState& state, std::string_view fingerprint, IndexEntry entry)
{
    auto lock = std::unique_lock{ state.index_lock_ };
    // Copied before the entry is moved into the index, for the saved-state check below.
    auto const name = entry.name;
    auto const size = entry.size;
    auto const hash = entry.hash;
    auto const added = state.index_.add_index_entry(fingerprint, std::move(entry));
    if (!added)
    {
        return Unexpected{ added.error() };
    }
    // An entry listed already counts only once its file holds it.
    if (!*added && !state.index_.is_unsaved(fingerprint, name, size, hash))
    {
        return {};
    }
    return state.save_device(lock, fingerprint);
}

std::vector<UploadSession> upload_sessions(ServerState& state)
{
    auto const lock = std::scoped_lock{ state.sessions_lock_ };
    return state.sessions_.sessions;
}

std::optional<UploadSession> device_session(ServerState& state, std::string_view upload_id,
                                            std::string_view fingerprint)
{
    auto const lock = std::scoped_lock{ state.sessions_lock_ };
    // A session that belongs to another device is treated as absent, so an id alone does not
    // expose it.
    auto const* session = find_session(std::as_const(state.sessions_), upload_id);
    if (session == nullptr || session->device_fp != fingerprint)
    {
        return std::nullopt;
    }
    return *session;
}

std::optional<UploadSession> resumable_session(ServerState& state, std::string_view fingerprint, std::string_view name,
                                               std::uint64_t size, std::string_view hash)
{
    auto const lock = std::scoped_lock{ state.sessions_lock_ };
    return find_resumable_session(state.sessions_, fingerprint, name, size, hash);
}

IoResult<UploadSession> new_upload_session(ServerState& state, std::string_view fingerprint,
                                           UploadRequest const& request)
{
    auto lock = std::unique_lock{ state.sessions_lock_ };
    // The session is added in memory first; the caller gets it only once the list holding it is
    // saved, and gets the save error otherwise.
    auto session = add_upload_session(state.sessions_, fingerprint, request);
    if (!session)
    {
        return session;
    }
    if (auto saved = state.save_session_list(lock); !saved)
    {
        return Unexpected{ std::move(saved.error()) };
    }
    return session;
}

void drop_upload_session(ServerState& state, std::string_view upload_id)
{
    auto lock = std::unique_lock{ state.sessions_lock_ };
    // The list is rewritten only when a session was taken; a failed save is ignored.
    if (take_session(state.sessions_, upload_id))
    {
        (void)state.save_session_list(lock);
    }
}

void ServerState::drop_sessions(std::vector<std::string> const& ids)
{
    // The busy check takes only the busy lock, before the sessions lock; an id held by a request
    // is left in place.
    auto idle = std::vector<std::string>{};
    for (auto const& id : ids)
    {
        // A request that writes the file finds out by itself that the file is stored.
        if (!is_upload_busy(*this, id))
        {
            idle.push_back(id);
        }
    }
    if (idle.empty())
    {
        return;
    }
    auto taken = std::vector<UploadSession>{};
    {
        // Ids already gone take nothing, so ids listed twice or dropped meanwhile are skipped.
        auto lock = std::unique_lock{ sessions_lock_ };
        for (auto const& id : idle)
        {
            if (auto session = take_session(sessions_, id))
            {
                taken.push_back(std::move(*session));
            }
        }
        // A session that stays in the file comes back at the next start, which drops it again.
        if (!taken.empty())
        {
            (void)save_session_list(lock);
        }
    }
    // Temp files are deleted after the sessions lock is released, and a failed deletion is only
    // logged.
    for (auto const& session : taken)
    {
        auto const path = temp_path(storage_root, session.id);
        if (auto const failed = delete_temp_file(path))
        {
            log::warn(LOG_TARGET, "could not delete temp file of a stored upload",
                      { log::quoted("path", path.string()), log::field("error", failed->text) });
        }
        log::info(LOG_TARGET, "session of a stored file removed",
                  { log::quoted("name", session.name), log::field("id", session.id) });
    }
}

void drop_sessions_of_stored_file(ServerState& state, std::string_view fingerprint, std::string_view name,
                                  std::uint64_t size, std::string_view hash)
{
    auto ids = std::vector<std::string>{};
    {
        // The ids are gathered under the sessions lock, which ends before drop_sessions locks the
        // same non-recursive mutex itself.
        auto const lock = std::scoped_lock{ state.sessions_lock_ };
        for (auto const& session : state.sessions_.sessions)
        {
            if (session.device_fp == fingerprint && session.name == name && session.size == size &&
                session.hash == hash)
            {
                ids.push_back(session.id);
            }
        }
    }
    state.drop_sessions(ids);
}

void drop_stored_sessions(ServerState& state)
{
    auto ids = std::vector<std::string>{};
    // upload_sessions returns a copy, so the index lock is taken for one session at a time,
    // without the sessions lock held.
    for (auto const& session : upload_sessions(state))
    {
        auto const lock = std::scoped_lock{ state.index_lock_ };
        auto const found = state.index_.find_index_entry(session.device_fp, session.name, session.size, session.hash);
        // A session is dropped only when its entry is found and already saved; an entry held only
        // in memory keeps its session.
        if (found && *found && !state.index_.is_unsaved(session.device_fp, session.name, session.size, session.hash))
        {
            ids.push_back(session.id);
        }
    }
    state.drop_sessions(ids);
}

void record_upload_progress(ServerState& state, std::string_view upload_id, std::uint64_t now)
{
    auto lock = std::unique_lock{ state.sessions_lock_ };
    if (auto* session = find_session(state.sessions_, upload_id))
    {
        // Every progress mark rewrites the session list; a failed save is ignored, and the next
        // mark saves the list again.
        session->last_progress = now;
        (void)state.save_session_list(lock);
    }
}

bool try_acquire_upload_lock(ServerState& state, std::string_view upload_id)
{
    auto const lock = std::scoped_lock{ state.busy_lock_ };
    // emplace fails for an id already present, so of two callers with the same id only the first
    // gets true.
    return state.busy_.emplace(upload_id).second;
}

bool is_upload_busy(ServerState& state, std::string_view upload_id)
{
    auto const lock = std::scoped_lock{ state.busy_lock_ };
    return state.busy_.contains(upload_id);
}

void release_upload_lock(ServerState& state, std::string_view upload_id)
{
    auto const lock = std::scoped_lock{ state.busy_lock_ };
    // Releasing an id that is not held does nothing.
    if (auto const it = state.busy_.find(upload_id); it != state.busy_.end())
    {
        state.busy_.erase(it);
    }
}

std::optional<UploadGuard> UploadGuard::acquire(std::shared_ptr<ServerState> state, std::string upload_id)
{
    // A null state or a busy id gives no guard; an acquired guard releases the id when it is
    // destroyed.
    if (!state || !try_acquire_upload_lock(*state, upload_id))
    {
        return std::nullopt;
    }
    return UploadGuard{ std::move(state), std::move(upload_id) };
}

UploadGuard& UploadGuard::operator=(UploadGuard&& other) noexcept
{
    if (this != &other)
    {
        // The id held now is released before the other's is taken over; the moved-from shared_ptr
        // in `other` is null, so its own release does nothing.
        release();
        state_ = std::move(other.state_);
        upload_id_ = std::move(other.upload_id_);
    }
    return *this;
}

UploadGuard::~UploadGuard()
{
    release();
}

void UploadGuard::release()
{
    if (state_)
    {
        release_upload_lock(*state_, upload_id_);
        // Reset so that a second release, such as the destructor's after an explicit release,
        // finds no state.
        state_.reset();
    }
}

void mark_stopping(ServerState& state)
{
    state.stopping_.store(true);
}

bool is_stopping(ServerState const& state)
{
    return state.stopping_.load();
}

ShutdownReceiver watch_state_end(ServerState const& state)
{
    // The receiver completes once gone_ sends or is released, such as when the state is destroyed.
    return state.gone_.subscribe();
}

ResortReport resort_all(ServerState& state, ResortStep const& after_moves, std::chrono::milliseconds save_interval)
{
    // Two at once would each move files that the other's list still names.
    auto const one_at_a_time = std::scoped_lock{ state.resort_lock_ };
    auto const& index_folder = state.index_.index_dir();
    auto total = ResortReport{};
    // The device keys are listed once, under the index lock; a device whose index appears later is
    // not part of this pass.
    auto const keys = [&]
    {
        auto const lock = std::scoped_lock{ state.index_lock_ };
        return list_index_devices(index_folder);
    }();
    // On the disk before the first move, so that a start after an interruption finishes the work;
    // the layout that config.json names may be in force for none of the files yet.
    if (auto marked = mark_resort_pending(index_folder); !marked)
    {
        // A failed mark is only logged, and the re-sort goes on.
        log::warn(LOG_TARGET, "resort not marked as begun", { log::field("error", marked.error().text) });
    }
    auto const stopping = [&]
    {
        return is_stopping(state);
    };
    // Stays true only if no stop was seen and every final save succeeded; it alone decides whether
    // the pending marker is cleared.
    auto complete = true;

    for (auto const& key : keys)
    {
        // A stop is checked before each device, and the devices after it are left for the next
        // start.
        if (stopping())
        {
            complete = false;
            break;
        }
        auto entries = std::vector<IndexEntry>{};
        {
            auto const lock = std::scoped_lock{ state.index_lock_ };
            auto const current = state.index_.read_device_index(key);
            if (!current)
            {
                log::warn(LOG_TARGET, "index unreadable, skipped",
                          { log::field("fp", key), log::field("error", current.error().text) });
                ++total.errors;
                // An unreadable index is counted as an error and skipped; this does not set
                // complete to false.
                continue;
            }
            // Copied under the lock: the moves below work on this copy.
            entries = **current;
        }

        // Files move without the index lock, so uploads of this device go on meanwhile. Their
        // progress is saved as they go; a failed save leaves it to the final one, and to the next
        // re-sort, which finds the files of entries that the saved index lacks.
        auto saving = ResortSaving{};
        saving.interval = save_interval;
        saving.stop = stopping;
        // Each progress save rereads the device's list under the index lock and merges it with the
        // entries re-sorted so far, so that entries added by uploads in the meantime are kept. A
        // failure is logged only at debug level.
        saving.save = [&](std::vector<IndexEntry> const& so_far)
        {
            auto lock = std::unique_lock{ state.index_lock_ };
            auto const current = state.index_.read_device_index(key);
            auto saved = current ? state.index_.set_index_entries(key, merge_recorded_meanwhile(so_far, **current))
                                 : IoResult<void>{ Unexpected{ current.error() } };
            if (saved)
            {
                saved = state.save_device(lock, key);
            }
            if (!saved)
            {
                log::debug(LOG_TARGET, "resort progress not saved",
                           { log::field("fp", key), log::field("error", saved.error().text) });
            }
        };
        auto report = resort_device(state.storage_root, entries, saving);
        // A stop during this device's moves makes the whole pass incomplete, even though its
        // entries are still saved below.
        complete = complete && !stopping();
        if (after_moves)
        {
            // Runs after the moves and before the final merge and save.
            after_moves(key);
        }

        {
            auto lock = std::unique_lock{ state.index_lock_ };
            auto saved = IoResult<void>{};
            if (auto const current = state.index_.read_device_index(key); current)
            {
                // The final merge puts the re-sorted entries first, followed by any entry recorded
                // during the moves.
                saved = state.index_.set_index_entries(key, merge_recorded_meanwhile(std::move(entries), **current));
            }
            else
            {
                // The list is cached since the first read, so this is not expected; the re-sorted
                // entries are still every entry read then.
                saved = state.index_.set_index_entries(key, std::move(entries));
            }
            if (saved)
            {
                saved = state.save_device(lock, key);
            }
            // A failed final save counts as an error and keeps the re-sort pending, so that the
            // next start runs it again.
            if (!saved)
            {
                log::warn(LOG_TARGET, "index not saved after resort",
                          { log::field("fp", key), log::field("error", saved.error().text) });
                ++total.errors;
                complete = false;
            }
        }

        log::info(LOG_TARGET, "resorted",
                  { log::field("fp", key), log::field("report", format_resort_report(report)) });
        total += report;
    }
    if (complete)
    {
        // Cleared only when complete; otherwise the marker left on disk makes
        // finish_interrupted_resort resume at the next start.
        clear_resort_pending(index_folder);
    }
    else
    {
        log::info(LOG_TARGET, "resort not finished, the next start goes on with it");
    }
    return total;
}

void finish_interrupted_resort(ServerState& state)
{
    // Without the marker there is nothing to finish.
    if (!is_resort_pending(state.index_.index_dir()))
    {
        return;
    }
    log::info(LOG_TARGET, "finishing an interrupted resort",
              { log::field("layout", folder_layout_name(state.config.folder_layout)) });
    auto const report = resort_all(state);
    // Checked again because a stop or a failed save inside resort_all leaves the marker set.
    if (!is_resort_pending(state.index_.index_dir()))
    {
        log::info(LOG_TARGET, "interrupted resort finished", { log::field("report", format_resort_report(report)) });
    }
}

void expire_upload_sessions(ServerState& state)
{
    // Uses the current time in Unix seconds; the overload below takes the time as an argument.
    expire_upload_sessions(state, unix_seconds_now());
}

void expire_upload_sessions(ServerState& state, std::uint64_t now)
{
    auto expired = [&]() -> IoResult<std::vector<UploadSession>>
    {
        auto lock = std::unique_lock{ state.sessions_lock_ };
        // Sessions older than SESSION_MAX_AGE at `now` are taken out of memory; when none are
        // taken, nothing is written.
        auto taken = take_expired_sessions(state.sessions_, SESSION_MAX_AGE, now);
        if (taken.empty())
        {
            return taken;
        }
        // The list is saved before any temp file is deleted, so a failed save leaves every file in
        // place while the saved list still names those sessions.
        if (auto saved = state.save_session_list(lock); !saved)
        {
            return Unexpected{ std::move(saved.error()) };
        }
        return taken;
    }();
    if (!expired)
    {
        // The sessions stay in the file, so the next start expires them again and deletes the files then.
        log::warn(LOG_TARGET, "could not persist session expiry",
                  { log::field("error", expired.error().text) });
        return;
    }

    // Deletions run after the sessions lock is released; a failure is logged, and the session is
    // still reported as removed.
    for (auto const& session : *expired)
    {
        auto const path = temp_path(state.storage_root, session.id);
        if (auto const failed = delete_temp_file(path))
        {
            log::warn(LOG_TARGET, "could not delete expired temp file",
                      { log::quoted("path", path.string()), log::field("error", failed->text) });
        }
        log::info(LOG_TARGET, "expired upload session removed",
                  { log::quoted("name", session.name), log::field("id", session.id) });
    }
}

} // namespace tessaron::server
