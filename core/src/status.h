#pragma once

#include "channels.h"
#include "clock.h"
#include "json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tessaron
{

// What the user is shown about the server.
struct Status
{
    struct Starting
    {
        bool operator==(Starting const&) const = default;
    };
    struct Ready
    {
        std::uint16_t port = 0;
        bool operator==(Ready const&) const = default;
    };
    struct Receiving
    {
        std::uint16_t port = 0;
        std::string device; // the sending device's folder name
        std::string file;   // the name of the file being received
        std::uint8_t percent = 0;
        bool operator==(Receiving const&) const = default;
    };
    struct Error
    {
        std::string message;
        bool operator==(Error const&) const = default;
    };

    std::variant<Starting, Ready, Receiving, Error> value;

    // Equal when the same variant with equal fields (texts byte for byte).
    bool operator==(Status const&) const = default;
};

// Something that happened and that the windows may react to.
struct ServerEvent
{
    struct DevicePaired
    {
        std::string fingerprint;  // the phone's certificate fingerprint
        std::string display_name; // the name the phone gave
        std::string folder_name;  // the device's folder name
        bool operator==(DevicePaired const&) const = default;
    };
    struct FileStored
    {
        std::string device; // the device's folder name
        std::string name;   // the file's name
        std::string path;   // the full path where the file now lies
        bool duplicate = false;
        bool operator==(FileStored const&) const = default;
    };
    struct UploadFailed
    {
        std::string device;
        std::string name;
        std::string reason; // the API error code of the failure
        bool operator==(UploadFailed const&) const = default;
    };

    std::variant<DevicePaired, FileStored, UploadFailed> value;

    bool operator==(ServerEvent const&) const = default;
};

// {"state":"starting"}, {"state":"ready","port":8737},
// {"state":"receiving","port":..,"device":..,"file":..,"percent":..}, {"state":"error","message":..}
[[nodiscard]] json::Value status_to_json(Status const& status);

// {"event":"device_paired","fingerprint":..,"display_name":..,"folder_name":..},
// {"event":"file_stored","device":..,"name":..,"path":..,"duplicate":..},
// {"event":"upload_failed","device":..,"name":..,"reason":..}
[[nodiscard]] json::Value server_event_to_json(ServerEvent const& event);

// One upload being received.
struct Transfer
{
    std::string device;
    std::string file;
    MonotonicInstant updated;
    std::uint8_t percent = 0; // never above 100
};

inline constexpr std::size_t EVENT_CAPACITY = 64;

// Gathers the server's port, the error the user must see and the running uploads into one Status,
// published on a latest-value channel whenever it changes, and relays ServerEvents on a broadcast
// channel. Every operation runs on the caller's thread, returns at once and never fails.
// Releasing the hub closes both channels; their receivers then learn that nothing more comes.
class StatusHub
{
public:
    explicit StatusHub(MonotonicClock clock = monotonic_now);
    StatusHub(StatusHub const&) = delete;
    StatusHub& operator=(StatusHub const&) = delete;

    // The port the server listens on.
    void set_port(std::uint16_t port);
    // The error text the user must see (an empty text is an error too); none clears it.
    void set_error(std::optional<std::string> error);
    // Puts {device, file, now, min(percent, 100)} under the upload id, replacing any entry there.
    void update_transfer(std::string const& upload_id, std::string device, std::string file,
                         std::uint8_t percent);
    // Removes the upload's transfer, if there is one.
    void finish_transfer(std::string const& upload_id);
    // Removes every transfer last updated `age` or more ago; true when one was removed.
    bool prune_transfers(std::chrono::steady_clock::duration age);

    // The latest published snapshot.
    [[nodiscard]] Status status_snapshot() const;
    // A receiver that counts the current snapshot as seen: its first wait ends at the next change.
    [[nodiscard]] LatestReceiver<Status> subscribe_status() const;
    // A receiver that gets every event sent after this call.
    [[nodiscard]] BroadcastReceiver<ServerEvent> subscribe_events() const;
    // Sends the event to every current receiver; without receivers it is dropped.
    void emit_event(ServerEvent event);

private:
    // Derives the snapshot from the guarded state and offers it to the channel; call with `mutex_` held.
    void publish_locked();

    MonotonicClock clock_;
    LatestSender<Status> status_ { Status { Status::Starting {} } };
    BroadcastSender<ServerEvent> events_ { EVENT_CAPACITY };
    mutable std::mutex mutex_;
    std::optional<std::uint16_t> port_;                      // under mutex_
    std::optional<std::string> error_;                       // under mutex_
    std::map<std::string, Transfer, std::less<>> transfers_; // under mutex_; ids in byte order
};

// A hub in its first state: starting, no port, no error, no transfers, no receivers.
[[nodiscard]] inline StatusHub new_status_hub()
{
    return StatusHub {};
}

} // namespace tessaron
