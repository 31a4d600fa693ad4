#pragma once

#include "config.h"
#include "devices.h"
#include "identity.h"
#include "index.h"
#include "pairing.h"
#include "resort.h"
#include "result.h"
#include "status.h"
#include "storage.h"
#include "uploads.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaron::server
{

inline constexpr std::string_view LOG_TARGET = "tessaron_core::server";

// The server's shared record: read-only settings and identity, and one lock per store. Every
// operation holds at most one store lock at a time and never takes a second one while holding it.
struct ServerState
{
    ServerState(Config config_in, Identity identity_in, DeviceRegistry devices_in, SessionStore sessions_in,
                std::filesystem::path index_dir);

    ServerState(ServerState const&) = delete;
    ServerState& operator=(ServerState const&) = delete;

    // Never changed after construction; read without a lock.
    Config const config;
    Identity const identity;
    StorageRoot const storage_root;

    // The free space that /info reports and upload creation checks: free_space of the storage
    // root. A test server may put a fixed figure in its place before it starts; read without a lock.
    std::function<Result<std::uint64_t, StorageError>(StorageRoot const&)> free_space_of = free_space;

    // Guarded by its own lock.
    StatusHub status;

    std::mutex devices_lock;
    DeviceRegistry devices;

    std::mutex index_lock;
    IndexStore index;

    std::mutex sessions_lock;
    SessionStore sessions;

    std::mutex pairing_lock;
    PairingState pairing;

    std::mutex busy_lock;
    std::set<std::string, std::less<>> busy; // upload ids whose temporary file is being written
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

// Puts the upload id into the busy set: true when it was not there, false when it already was.
[[nodiscard]] bool try_acquire_upload_lock(ServerState& state, std::string_view upload_id);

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

// Called once per device after its files were moved and before its entries are written back,
// with no lock held.
using ResortStep = std::function<void(std::string_view device_key)>;

// Re-sorts every device listed in the index folder into the storage root's layout and returns the
// sum of their reports. The index lock is released while files move; entries that uploads recorded
// meanwhile are kept behind the re-sorted ones. A device whose index cannot be read is skipped and
// counted once in `errors`, one whose index cannot be written back is counted once more.
[[nodiscard]] ResortReport resort_all(ServerState& state, ResortStep const& after_moves = {});

// Removes the upload sessions without progress for more than SESSION_MAX_AGE seconds and then
// deletes their temporary files. When sessions.json cannot be written, the files stay.
void expire_upload_sessions(ServerState& state);
// The same against a given "now" in Unix seconds.
void expire_upload_sessions(ServerState& state, std::uint64_t now);

} // namespace tessaron::server
