/*
 * Turns Status and ServerEvent values into JSON objects, and implements StatusHub. Each setter
 * takes `mutex_`, changes the port, error or transfer map, and then calls publish_locked while
 * still holding the lock. publish_locked derives a single Status from that state and offers it to
 * the latest-value channel. Readers use the channels rather than the lock. Events bypass the
 * guarded state and go straight to the broadcast channel.
 */
#include "status.h"

#include <algorithm>
#include <type_traits>

namespace tessaron
{
namespace
{

// Merges the lambdas into one callable, so std::visit picks the lambda whose parameter matches the
// held alternative; the guard below lets it be built from lambdas without naming their types.
template <class... F> struct Overloaded : F...
{
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

json::Value status_to_json(Status const& status)
{
    auto out = json::Value::object();
    // Every branch writes "state" first, then only the fields its alternative carries, so an
    // "error" object never has a "port".
    std::visit(
        Overloaded {
            [&](Status::Starting const&) { out["state"] = "starting"; },
            [&](Status::Ready const& s)
            {
                out["state"] = "ready";
                out["port"] = s.port;
            },
            [&](Status::Receiving const& s)
            {
                out["state"] = "receiving";
                out["port"] = s.port;
                out["device"] = s.device;
                out["file"] = s.file;
                out["percent"] = s.percent;
            },
            [&](Status::Error const& s)
            {
                out["state"] = "error";
                out["message"] = s.message;
            },
        },
        status.value);
    return out;
}

json::Value server_event_to_json(ServerEvent const& event)
{
    auto out = json::Value::object();
    std::visit(
        Overloaded {
            [&](ServerEvent::DevicePaired const& e)
            {
                out["event"] = "device_paired";
                out["fingerprint"] = e.fingerprint;
                out["display_name"] = e.display_name;
                out["folder_name"] = e.folder_name;
            },
            [&](ServerEvent::FileStored const& e)
            {
                out["event"] = "file_stored";
                out["device"] = e.device;
                out["name"] = e.name;
                out["path"] = e.path;
                out["duplicate"] = e.duplicate;
            },
            [&](ServerEvent::UploadFailed const& e)
            {
                out["event"] = "upload_failed";
                out["device"] = e.device;
                out["name"] = e.name;
                out["reason"] = e.reason;
            },
        },
        event.value);
    return out;
}

StatusHub::StatusHub(MonotonicClock clock) : clock_ { std::move(clock) } {}

void StatusHub::set_port(std::uint16_t port)
{
    auto const lock = std::lock_guard { mutex_ };
    port_ = port;
    publish_locked();
}

void StatusHub::set_error(std::optional<std::string> error)
{
    auto const lock = std::lock_guard { mutex_ };
    error_ = std::move(error);
    publish_locked();
}

void StatusHub::update_transfer(std::string const& upload_id, std::string device, std::string file,
                                std::uint8_t percent)
{
    // The Transfer is built and the clock read before locking, which keeps the lock short. The
    // percent is clamped, so 150 is stored as 100.
    auto transfer = Transfer {
        .device = std::move(device),
        .file = std::move(file),
        .updated = clock_(),
        .percent = std::min<std::uint8_t>(percent, 100),
    };
    auto const lock = std::lock_guard { mutex_ };
    // A second update under the same id overwrites the device, file, time and percent of the
    // first.
    transfers_.insert_or_assign(upload_id, std::move(transfer));
    publish_locked();
}

void StatusHub::finish_transfer(std::string const& upload_id)
{
    auto const lock = std::lock_guard { mutex_ };
    if (auto const found = transfers_.find(upload_id); found != transfers_.end())
    {
        transfers_.erase(found);
    }
    // Publishes even when the id was unknown and nothing was erased.
    publish_locked();
}

bool StatusHub::prune_transfers(std::chrono::steady_clock::duration age)
{
    // `now` is read before locking, so a concurrent update may stamp a later time; `now - updated`
    // is then negative, below `age`, and the entry stays. With age 30s, an entry updated 45s ago
    // goes and one updated 10s ago stays.
    auto const now = clock_();
    auto const lock = std::lock_guard { mutex_ };
    auto const removed =
        std::erase_if(transfers_, [&](auto const& entry) { return now - entry.second.updated >= age; });
    // Nothing is published when nothing was removed.
    if (removed == 0)
    {
        return false;
    }
    publish_locked();
    return true;
}

Status StatusHub::status_snapshot() const
{
    return status_.current();
}

LatestReceiver<Status> StatusHub::subscribe_status() const
{
    return status_.subscribe();
}

BroadcastReceiver<ServerEvent> StatusHub::subscribe_events() const
{
    return events_.subscribe();
}

void StatusHub::emit_event(ServerEvent event)
{
    // The send's result is discarded, so an event sent with no receivers is simply lost.
    static_cast<void>(events_.send(std::move(event)));
}

void StatusHub::publish_locked()
{
    // The checks run in priority order. An error wins even with a port and transfers. Transfers
    // without a port still yield Starting.
    auto snapshot = Status {};
    if (error_)
    {
        snapshot.value = Status::Error { *error_ };
    }
    else if (port_ && transfers_.empty())
    {
        snapshot.value = Status::Ready { *port_ };
    }
    else if (port_)
    {
        // The transfer with the smallest upload id is shown, whichever was updated last.
        auto const& shown = transfers_.begin()->second;
        snapshot.value = Status::Receiving { *port_, shown.device, shown.file, shown.percent };
    }
    else
    {
        snapshot.value = Status::Starting {};
    }
    // Offered while the hub's lock is held, so snapshots reach the channel in the order of the
    // changes that produced them.
    status_.send_if_changed(std::move(snapshot));
}

} // namespace tessaron
