#pragma once

// The server's mDNS/DNS-SD announcement: one service instance of "_tessaron._tcp.local." with the
// server's port, its IPv4 addresses and the TXT entries v=1 and fp=<certificate fingerprint>.

#include "platform/os.h"
#include "result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron
{

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_tessaron._tcp.local.";
// How long stop_mdns waits for the responder to confirm the withdrawal.
inline constexpr std::chrono::milliseconds MDNS_STOP_WAIT { 500 };
// The longest DNS label in bytes; longer instance names are cut to it.
inline constexpr std::size_t MDNS_LABEL_MAX = 63;

using Ipv4Address = std::array<std::uint8_t, 4>;

// A failure of the responder: its start, a refused TXT entry or the registration.
struct MdnsError
{
    std::string text;
};

// The error's display text.
[[nodiscard]] std::string mdns_error_text(MdnsError const& error);

struct TxtEntry
{
    std::string key;
    std::string value;
};

// Every character (a UTF-8 sequence, or a single byte that is not valid UTF-8) becomes one
// character: an ASCII letter its lower-case form, an ASCII digit itself, anything else "-".
[[nodiscard]] std::string slugify_name(std::string_view text);

// "tessaron-" and the slug of the server name with runs of hyphens collapsed and hyphens trimmed;
// "tessaron" when nothing is left. Cut to MDNS_LABEL_MAX bytes (and trimmed again) when longer.
[[nodiscard]] std::string mdns_instance_name(std::string_view server_name);

// "<instance>._tessaron._tcp.local."
[[nodiscard]] std::string mdns_full_name(std::string_view instance);

// The IPv4 addresses worth announcing: loopback (127/8) and link-local (169.254/16) dropped,
// sorted by their four bytes, without duplicates.
[[nodiscard]] std::vector<Ipv4Address>
usable_ipv4_addresses(std::span<platform::Ipv4Interface const> interfaces);

// usable_ipv4_addresses of the machine's interfaces; empty when the list cannot be obtained.
[[nodiscard]] std::vector<Ipv4Address> local_addresses();

// Fails when the key holds a non-ASCII byte or "=", or when key, "=" and value together exceed
// 255 bytes.
[[nodiscard]] Result<void, MdnsError> check_txt_entry(TxtEntry const& entry);

// The TXT entries of the announcement: v=1 and fp=<fingerprint>; fails as check_txt_entry does.
[[nodiscard]] Result<std::vector<TxtEntry>, MdnsError> mdns_txt_entries(std::string_view fingerprint);

// One service registration as the responder is given it.
struct MdnsService
{
    std::string instance; // the instance label
    std::string type;     // MDNS_SERVICE_TYPE
    std::string host;     // "<instance>.local."
    std::uint16_t port = 0;
    std::vector<Ipv4Address> addresses; // empty: the responder's automatic addresses
    std::vector<TxtEntry> txt;
};

// The platform's mDNS/DNS-SD responder, answering and announcing on a thread of its own.
// Its operations are called from other threads, never from inside the responder's callbacks.
// Destroying it shuts the responder down.
class MdnsResponder
{
public:
    virtual ~MdnsResponder() = default;

    // Registers the service; fails with the responder's error when it refuses it.
    [[nodiscard]] virtual Result<void, MdnsError> register_service(MdnsService const& service) = 0;

    // Withdraws the registration of that full name (the goodbye goes out), waiting at most `wait`
    // for the responder to confirm. False when the name is unknown or the confirmation is late.
    virtual bool withdraw(std::string_view fullname, std::chrono::milliseconds wait) = 0;
};

// Starts a responder on the standard mDNS port 5353 that calls its host `host_label`.local and,
// with `automatic_addresses`, announces the machine's current addresses for it by itself.
// Fails when the responder cannot start (no sockets, an invalid host name).
[[nodiscard]] Result<std::unique_ptr<MdnsResponder>, MdnsError>
start_mdns_responder(std::string_view host_label, bool automatic_addresses);

// A running announcement. Not copied; releasing it (destruction, or assigning another handle to
// it) runs stop_mdns.
class MdnsHandle
{
public:
    MdnsHandle(std::unique_ptr<MdnsResponder> responder, std::string fullname);
    MdnsHandle(MdnsHandle&& other) noexcept;
    MdnsHandle& operator=(MdnsHandle&& other) noexcept;
    MdnsHandle(MdnsHandle const&) = delete;
    MdnsHandle& operator=(MdnsHandle const&) = delete;
    ~MdnsHandle();

    // The registered full name, "<instance>._tessaron._tcp.local.".
    [[nodiscard]] std::string const& fullname() const
    {
        return fullname_;
    }

private:
    friend void stop_mdns(MdnsHandle handle);
    void release() noexcept;

    std::unique_ptr<MdnsResponder> responder_;
    std::string fullname_;
};

// Starts a responder and registers the service of the server name, the certificate fingerprint
// and the bound port; logs INFO "mDNS announce started". Fails with the responder's error (start,
// refused TXT entry, registration); nothing keeps running then.
[[nodiscard]] Result<MdnsHandle, MdnsError> announce_mdns(std::string_view server_name,
                                                          std::string_view fingerprint, std::uint16_t port);

// Withdraws the registration, waiting at most MDNS_STOP_WAIT for the confirmation (which is not
// required), then shuts the responder down without waiting for it.
void stop_mdns(MdnsHandle handle);

} // namespace tessaron
