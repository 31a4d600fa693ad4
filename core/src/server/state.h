#pragma once

#include "config.h"
#include "devices.h"
#include "identity.h"
#include "index.h"
#include "pairing.h"
#include "resort.h"
#include "result.h"
#include "server/shutdown.h"
#include "shared_save.h"
#include "status.h"
#include "storage.h"
#include "uploads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::server
{

inline constexpr std::string_view LOG_TARGET = "tessaron_core::server";

// Called once per device by resort_all after its files were moved and before its entries are
// written back, with no lock held.
using ResortStep = std::function<void(std::string_view device_key)>;

// The server's shared record: read-only settings and identity, the status hub, and the stores,
// each behind a lock of its own that only the operations below take. Every operation holds at
// most one store lock at a time and never takes a second one while holding it; the status hub's
// lock is taken only inside the hub's own operations, while no store lock is held.
//
// The index files and "sessions.json" are each saved through a SharedSave: changes that come
// while a save of their file runs are saved together by the next one, and each operation returns
// once a save that holds its change has ended.
class ServerState
{
    // First, so that it goes last: its release tells every watcher that the record is gone.
    ShutdownSender gone_;

public:
    ServerState(Config config_in, Identity identity_in, DeviceRegistry devices_in, SessionStore sessions_in,
                std::filesystem::path index_dir);

    ServerState(ServerState const&) = delete;
    ServerState& operator=(ServerState const&) = delete;

    // Never changed after construction; read without a lock.
    Config const config;
    Identity const identity;
    StorageRoot const storage_root;

    // The free space that /info reports and upload creation checks: free_space of the storage
    // root. A test server may put a fixed figure in its place before the server starts; read
    // without a lock.
    std::function<Result<std::uint64_t, StorageError>(StorageRoot const&)> free_space_of = free_space;

    // The status and the server's events; its channels are subscribe_status and subscribe_events.
    StatusHub status;

    // Called before each index or sessions save is synced and renamed, with no lock held and the
    // file's path; set (by a test) before the record is used, read without a lock.
    SharedSave::BeforeCommit before_save_commit;

    // Called by start_pairing before it issues a token, with no lock of the record held; set (by
    // a test) before start_pairing is first called, on the thread that calls it.
    std::function<void()> before_pairing_token;

private:
    friend IoResult<PairingPayload> start_pairing(ServerState& state, std::uint16_t port);
    friend void clear_pairing_tokens(ServerState& state);
    friend bool use_pairing_token(ServerState& state, std::string_view token);
    friend std::optional<PairedDevice> find_device(ServerState& state, std::string_view fingerprint);
    friend std::vector<PairedDevice> paired_devices(ServerState& state);
    friend IoResult<PairedDevice> add_paired_device(ServerState& state, std::string_view fingerprint,
                                                    std::string_view device_name);
    friend IoResult<bool> remove_device(ServerState& state, std::string_view fingerprint);
    friend IoResult<std::vector<IndexEntry>> device_entries(ServerState& state, std::string_view fingerprint);
    friend IoResult<std::size_t> visit_device_entries(ServerState& state, std::string_view fingerprint,
                                                      std::size_t first, std::size_t count,
                                                      std::function<void(IndexEntry const&)> const& visit);
    friend IoResult<std::size_t> saved_entry_count(ServerState& state, std::string_view fingerprint);
    friend IoResult<std::optional<IndexEntry>> find_stored_file(ServerState& state, std::string_view fingerprint,
                                                                std::string_view name, std::uint64_t size,
                                                                std::string_view hash);
    friend IoResult<void> record_stored_file(ServerState& state, std::string_view fingerprint, IndexEntry entry);
    friend std::vector<UploadSession> upload_sessions(ServerState& state);
    friend std::optional<UploadSession> device_session(ServerState& state, std::string_view upload_id,
                                                       std::string_view fingerprint);
    friend std::optional<UploadSession> resumable_session(ServerState& state, std::string_view fingerprint,
                                                          std::string_view name, std::uint64_t size,
                                                          std::string_view hash);
    friend IoResult<UploadSession> new_upload_session(ServerState& state, std::string_view fingerprint,
                                                      UploadRequest const& request);
    friend void drop_upload_session(ServerState& state, std::string_view upload_id);
    friend void drop_sessions_of_stored_file(ServerState& state, std::string_view fingerprint, std::string_view name,
                                             std::uint64_t size, std::string_view hash);
    friend void drop_stored_sessions(ServerState& state);
    friend void record_upload_progress(ServerState& state, std::string_view upload_id, std::uint64_t now);
    friend bool try_acquire_upload_lock(ServerState& state, std::string_view upload_id);
    friend void release_upload_lock(ServerState& state, std::string_view upload_id);
    friend bool is_upload_busy(ServerState& state, std::string_view upload_id);
    friend ResortReport resort_all(ServerState& state, ResortStep const& after_moves,
                                   std::chrono::milliseconds save_interval);
    friend void finish_interrupted_resort(ServerState& state);
    friend void expire_upload_sessions(ServerState& state, std::uint64_t now);
    friend void mark_stopping(ServerState& state);
    friend bool is_stopping(ServerState const& state);
    friend ShutdownReceiver watch_state_end(ServerState const& state);

    std::atomic<bool> stopping_ = false;

    std::mutex devices_lock_;
    DeviceRegistry devices_;

    // Saves the device's index file with its changes made under `lock` (on index_lock_).
    [[nodiscard]] IoResult<void> save_device(std::unique_lock<std::mutex>& lock, std::string_view key);
    // Saves "sessions.json" with its changes made under `lock` (on sessions_lock_). The file is
    // synced before its rename, its folder never: a rename lost to a power cut costs the phone one
    // new announcement, or leaves a session that the index answers as a duplicate.
    [[nodiscard]] IoResult<void> save_session_list(std::unique_lock<std::mutex>& lock);
    // Takes the sessions of these ids out of the list, but those whose temporary file is being
    // written, saves the list once (its failure ignored) and deletes their temporary files.
    void drop_sessions(std::vector<std::string> const& ids);

    std::mutex index_lock_;
    IndexStore index_;
    std::map<std::string, SharedSave, std::less<>> index_saves_; // per device key, never erased

    std::mutex sessions_lock_;
    SessionStore sessions_;
    SharedSave sessions_save_;

    std::mutex pairing_lock_;
    PairingState pairing_;

    std::mutex busy_lock_;
    std::set<std::string, std::less<>> busy_; // upload ids whose temporary file is being written

    // Held by resort_all from start to end, and by nothing else.
    std::mutex resort_lock_;
};

enum class ServerStartErrorKind
{
    Io,
    Identity,
};

struct ServerStartError
{
    ServerStartErrorKind kind = ServerStartErrorKind::Io;
    std::string what;       // Io: "paired_devices.json" or "sessions.json"
    IoError source;         // Io: the load's error
    IdentityError identity; // Identity: the identity's error
};

// "could not read {what}: {source}", or the identity error's own text.
[[nodiscard]] std::string server_start_error_text(ServerStartError const& error);

// Loads (or creates) the identity in "identity", then "paired_devices.json" and "sessions.json" of
// the data folder, and builds the record with an index store over "index" (not read yet), no
// pairing tokens and an empty busy set. Then runs the target folder's write probe: its failure is
// put into the status hub as the error text, not returned. Fails when the identity cannot be
// loaded or made, or a state file cannot be read; then nothing was written except a new identity.
[[nodiscard]] Result<std::shared_ptr<ServerState>, ServerStartError>
new_server_state(std::filesystem::path const& data_dir, Config config);

// Issues a new pairing token, which becomes the only valid one, and returns the payload for the
// QR code with this port. Fails only when the system's random source does; every earlier token is
// invalid then as well.
[[nodiscard]] IoResult<PairingPayload> start_pairing(ServerState& state, std::uint16_t port);

// Invalidates every pairing token issued so far.
void clear_pairing_tokens(ServerState& state);

// Uses up the pairing token: true when it was valid (it is gone then), false otherwise.
[[nodiscard]] bool use_pairing_token(ServerState& state, std::string_view token);

// The paired device with exactly this fingerprint, or none.
[[nodiscard]] std::optional<PairedDevice> find_device(ServerState& state, std::string_view fingerprint);

// A copy of every paired device, in the order they were paired.
[[nodiscard]] std::vector<PairedDevice> paired_devices(ServerState& state);

// Pairs the phone (a known fingerprint keeps its record and writes nothing) and returns its
// record; its device folder is never the storage root's temporary folder. Fails when "paired_devices.json" cannot be written (the device stays paired in memory).
[[nodiscard]] IoResult<PairedDevice> add_paired_device(ServerState& state, std::string_view fingerprint,
                                                       std::string_view device_name);

// Unpairs the device: false when none has this fingerprint. Fails when "paired_devices.json"
// cannot be written (the device is gone from memory all the same).
[[nodiscard]] IoResult<bool> remove_device(ServerState& state, std::string_view fingerprint);

// A copy of the device's index entries, read from its index file at the first use.
[[nodiscard]] IoResult<std::vector<IndexEntry>> device_entries(ServerState& state, std::string_view fingerprint);

// Calls `visit` under the index lock for the device's entries from position `first` on, at most
// `count` of them, in order, and returns how many entries the device has in all; reads its index
// file at the first use. The visitor must only copy what it needs: other requests wait meanwhile.
[[nodiscard]] IoResult<std::size_t> visit_device_entries(ServerState& state, std::string_view fingerprint,
                                                         std::size_t first, std::size_t count,
                                                         std::function<void(IndexEntry const&)> const& visit);

// How many of the device's entries, from the first on, its index file holds: those up to the
// first one whose save failed or still runs. Reads its index file at the first use.
[[nodiscard]] IoResult<std::size_t> saved_entry_count(ServerState& state, std::string_view fingerprint);

// The device's index entry of a file with exactly this name, size and hash, or none. An entry
// that its index file may not hold yet (its save failed or still runs) is found only once a save
// of the file has succeeded: that save's error otherwise.
[[nodiscard]] IoResult<std::optional<IndexEntry>> find_stored_file(ServerState& state, std::string_view fingerprint,
                                                                   std::string_view name, std::uint64_t size,
                                                                   std::string_view hash);

// Appends the entry to the device's index and writes its file (an entry of the same name, size
// and hash already listed changes nothing, and is saved again only when its file may lack it).
[[nodiscard]] IoResult<void> record_stored_file(ServerState& state, std::string_view fingerprint, IndexEntry entry);

// A copy of every upload session, in the store's order.
[[nodiscard]] std::vector<UploadSession> upload_sessions(ServerState& state);

// A copy of the session with that id when it belongs to the device; none for an unknown id and
// for another device's session alike.
[[nodiscard]] std::optional<UploadSession> device_session(ServerState& state, std::string_view upload_id,
                                                          std::string_view fingerprint);

// A copy of the device's first session of a file with exactly this name, size and hash, or none.
[[nodiscard]] std::optional<UploadSession> resumable_session(ServerState& state, std::string_view fingerprint,
                                                             std::string_view name, std::uint64_t size,
                                                             std::string_view hash);

// A new session of the announced upload, saved in "sessions.json"; when the save fails the error
// is returned and the session stays in memory. The file is synced before its rename (a power loss
// never leaves a file the next start cannot read), the folder after it is not: a power loss before
// the file system commits the rename loses the session, and the phone, told 404 `unknown_upload`
// at its next chunk, announces the file again.
[[nodiscard]] IoResult<UploadSession> new_upload_session(ServerState& state, std::string_view fingerprint,
                                                         UploadRequest const& request);

// Removes the session with that id and saves the list; an unknown id and a failed save are
// ignored (the session is gone from memory). The folder is not synced after the save's rename: a
// power loss before the file system commits it brings the session back, whose upload was filed
// or given up, which its next announcement or chunk finds out (as after a process that ended
// between the two).
void drop_upload_session(ServerState& state, std::string_view upload_id);

// Removes the device's sessions of a stored file (exactly this name, size and hash), but one whose
// temporary file is being written, saves the list (its failure ignored) and deletes their
// temporary files: none of them is resumed any more.
void drop_sessions_of_stored_file(ServerState& state, std::string_view fingerprint, std::string_view name,
                                  std::uint64_t size, std::string_view hash);

// The same for every session whose file its device's index file holds: sessions left behind by
// a process that ended between an index save and the session's removal, or by a failed save. A
// device whose index cannot be read keeps its sessions. Run at the server's start.
void drop_stored_sessions(ServerState& state);

// Sets the session's last progress to `now` (Unix seconds) and saves the list, whose failure is
// ignored; a session that is gone is left so. The folder is not synced: a time lost to a power
// loss only lets the session expire that much earlier.
void record_upload_progress(ServerState& state, std::string_view upload_id, std::uint64_t now);

// Puts the upload id into the busy set: true when it was not there, false when it already was.
[[nodiscard]] bool try_acquire_upload_lock(ServerState& state, std::string_view upload_id);

// Whether the upload id is in the busy set.
[[nodiscard]] bool is_upload_busy(ServerState& state, std::string_view upload_id);

// Takes the upload id out of the busy set; an id that is not there is no error.
void release_upload_lock(ServerState& state, std::string_view upload_id);

// Holds an upload id's place in the busy set and gives it back when it goes.
class UploadGuard
{
public:
    // The guard, or none when the id is already busy.
    [[nodiscard]] static std::optional<UploadGuard> acquire(std::shared_ptr<ServerState> state,
                                                            std::string upload_id);

    UploadGuard(UploadGuard&& other) noexcept = default;
    UploadGuard& operator=(UploadGuard&& other) noexcept;
    UploadGuard(UploadGuard const&) = delete;
    UploadGuard& operator=(UploadGuard const&) = delete;
    ~UploadGuard();

    [[nodiscard]] std::string const& upload_id() const
    {
        return upload_id_;
    }

private:
    UploadGuard(std::shared_ptr<ServerState> state, std::string upload_id)
        : state_{ std::move(state) }, upload_id_{ std::move(upload_id) }
    {
    }
    void release();

    std::shared_ptr<ServerState> state_; // empty once moved from
    std::string upload_id_;
};


// Re-sorts every device listed in the index folder into the storage root's layout and returns the
// sum of their reports. The index lock is released while files move; entries that uploads recorded
// meanwhile are kept behind the re-sorted ones. A device whose index cannot be read is skipped and
// counted once in `errors`, one whose index cannot be written back is counted once more. While a
// device's files move, its index is saved every `save_interval` or so (ResortSaving), so that an
// interruption loses little; the next re-sort finds the files of whatever the saved index lacks.
// One re-sort of a record runs at a time: a second call waits for the first to end. The index
// folder's RESORT_PENDING_FILE is written before the first move and removed at the end, unless a
// device's entries could not be saved or the server began to stop, which ends the re-sort before
// its next move (the devices not reached are not counted).
[[nodiscard]] ResortReport resort_all(ServerState& state, ResortStep const& after_moves = {},
                                      std::chrono::milliseconds save_interval = RESORT_SAVE_INTERVAL);

// When the index folder holds RESORT_PENDING_FILE (a re-sort began and did not end, since its
// process was killed or its server stopped): resort_all, into the layout of this record's
// configuration. Nothing otherwise. Blocking; every server start runs it on the blocking pool
// once it listens.
void finish_interrupted_resort(ServerState& state);

// Marks the record's server as stopping, once it was told to stop and before its connections are
// closed: requests still running finish the step they are in but start no hashing or filing.
void mark_stopping(ServerState& state);

// Whether mark_stopping was called.
[[nodiscard]] bool is_stopping(ServerState const& state);

// A receiver whose change comes when the record is destroyed, that is when its last holder (the
// server's loops, connections and their requests, blocking jobs, UploadGuards, the program's own
// references) has let go of it: from then on nothing of it can write a state file.
[[nodiscard]] ShutdownReceiver watch_state_end(ServerState const& state);

// Removes the upload sessions without progress for more than SESSION_MAX_AGE seconds and then
// deletes their temporary files. When sessions.json cannot be written, the files stay. As with
// drop_upload_session, the folder is not synced after the save: sessions that come back after a
// power loss are expired again.
void expire_upload_sessions(ServerState& state);
// The same against a given "now" in Unix seconds.
void expire_upload_sessions(ServerState& state, std::uint64_t now);

} // namespace tessaron::server
