/*
 * Builds and runs the server's DNS-SD announcement. The server name is turned into a label:
 * slugified, hyphen runs collapsed, trimmed, then cut to one DNS label. Loopback and link-local
 * addresses are dropped, and the TXT entries are checked. announce_mdns does all of this before it
 * starts the responder and registers the service. MdnsHandle then owns the responder together with
 * the full name; its release first asks for withdrawal, then destroys the responder. Moves leave
 * the source empty, so each registration is withdrawn exactly once.
 */
#include "mdns.h"

#include "logging.h"
#include "unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace tessaron
{

namespace
{

constexpr std::string_view TARGET = "tessaron_core::mdns";
// A DNS TXT string carries a one-byte length, so one "key=value" entry holds at most 255 bytes.
constexpr std::size_t TXT_ENTRY_MAX = 255;

// Removes leading and trailing hyphens. For example, "--a-b--" gives "a-b", and a text of hyphens
// only becomes empty.
void trim_hyphens(std::string& text)
{
    auto const first = text.find_first_not_of('-');
    if (first == std::string::npos)
    {
        text.clear();
        return;
    }
    text.erase(0, first);
    text.erase(text.find_last_not_of('-') + 1);
}

} // namespace

std::string mdns_error_text(MdnsError const& error)
{
    return error.text;
}

// Every character becomes one output byte. For example, "My Café!" gives "my-caf--", since the
// two-byte "é" is skipped whole by decode_first. A byte that does not decode advances by one,
// giving one "-".
std::string slugify_name(std::string_view text)
{
    auto out = std::string {};
    out.reserve(text.size());
    for (auto at = std::size_t { 0 }; at < text.size();)
    {
        auto const c = static_cast<unsigned char>(text[at]);
        if (c >= 'A' && c <= 'Z')
        {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        }
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        {
            out.push_back(static_cast<char>(c));
        }
        else
        {
            out.push_back('-');
        }
        auto const character = unicode::decode_first(text.substr(at));
        at += character ? character->length : 1;
    }
    return out;
}

// For example, "my-caf--" collapses to "my-caf-" and trims to "my-caf", giving "tessaron-my-caf".
// A name with no ASCII letters or digits leaves nothing, which gives plain "tessaron".
std::string mdns_instance_name(std::string_view server_name)
{
    auto const slug = slugify_name(server_name);
    auto collapsed = std::string {};
    collapsed.reserve(slug.size());
    for (auto const c : slug)
    {
        if (c != '-' || collapsed.empty() || collapsed.back() != '-')
        {
            collapsed.push_back(c);
        }
    }
    trim_hyphens(collapsed);
    if (collapsed.empty())
    {
        return "tessaron";
    }
    auto name = "tessaron-" + collapsed;
    // The name is both the service's instance label and the host label, and a DNS label holds at
    // most 63 bytes. The slug is ASCII, so every byte is a character boundary.
    if (name.size() > MDNS_LABEL_MAX)
    {
        name.resize(MDNS_LABEL_MAX);
        // Trimming after the cut keeps the label from ending in a hyphen, so it may end up shorter
        // than 63 bytes.
        trim_hyphens(name);
    }
    return name;
}

std::string mdns_full_name(std::string_view instance)
{
    return fmt::format("{}.{}", instance, MDNS_SERVICE_TYPE);
}

std::vector<Ipv4Address> usable_ipv4_addresses(std::span<platform::Ipv4Interface const> interfaces)
{
    auto out = std::vector<Ipv4Address> {};
    for (auto const& interface : interfaces)
    {
        auto const& a = interface.address;
        // Only the first byte, or the first two, are tested, so all of 127/8 and 169.254/16 are
        // dropped.
        if (a[0] == 127 || (a[0] == 169 && a[1] == 254))
        {
            continue;
        }
        out.push_back(a);
    }
    // std::array compares bytes in order, so sorting is numeric address order. After sorting,
    // unique removes adjacent repeats, so an address on several interfaces is listed once.
    std::ranges::sort(out);
    auto const [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
}

std::vector<Ipv4Address> local_addresses()
{
    auto const interfaces = platform::ipv4_interfaces();
    return usable_ipv4_addresses(interfaces);
}

Result<void, MdnsError> check_txt_entry(TxtEntry const& entry)
{
    if (std::ranges::any_of(entry.key, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    {
        return Unexpected { MdnsError { fmt::format("TXT key is not ASCII: {:?}", entry.key) } };
    }
    if (entry.key.find('=') != std::string::npos)
    {
        return Unexpected { MdnsError { fmt::format("TXT key contains '=': {:?}", entry.key) } };
    }
    // The 1 counts the "=". With key "fp", a fingerprint can be at most 252 bytes.
    if (entry.key.size() + 1 + entry.value.size() > TXT_ENTRY_MAX)
    {
        return Unexpected { MdnsError {
            fmt::format("TXT entry {} exceeds {} bytes", entry.key, TXT_ENTRY_MAX) } };
    }
    return {};
}

Result<std::vector<TxtEntry>, MdnsError> mdns_txt_entries(std::string_view fingerprint)
{
    auto entries = std::vector<TxtEntry> {
        { "v", "1" },
        { "fp", std::string { fingerprint } },
    };
    // The keys are fixed ASCII without "=", so in practice only the length of the fingerprint
    // entry can fail here.
    for (auto const& entry : entries)
    {
        if (auto checked = check_txt_entry(entry); !checked)
        {
            return Unexpected { checked.error() };
        }
    }
    return entries;
}

MdnsHandle::MdnsHandle(std::unique_ptr<MdnsResponder> responder, std::string fullname)
    : responder_ { std::move(responder) }, fullname_ { std::move(fullname) }
{
}

// Moving leaves other.responder_ null, so the moved-from handle's destructor and release return at
// once.
MdnsHandle::MdnsHandle(MdnsHandle&& other) noexcept
    : responder_ { std::move(other.responder_) }, fullname_ { std::move(other.fullname_) }
{
}

MdnsHandle& MdnsHandle::operator=(MdnsHandle&& other) noexcept
{
    if (this != &other)
    {
        // The current registration is withdrawn before this handle takes over the other one's
        // responder.
        release();
        responder_ = std::move(other.responder_);
        fullname_ = std::move(other.fullname_);
    }
    return *this;
}

MdnsHandle::~MdnsHandle()
{
    release();
}

// A null responder (moved from or already released) makes this a no-op, so it may run more than
// once. A late or refused withdrawal is only logged at debug. The reset still shuts the responder
// down.
void MdnsHandle::release() noexcept
{
    if (!responder_)
    {
        return;
    }
    if (!responder_->withdraw(fullname_, MDNS_STOP_WAIT))
    {
        log::debug(TARGET, "mDNS withdrawal not confirmed", { log::field("fullname", fullname_) });
    }
    responder_.reset();
}

Result<MdnsHandle, MdnsError> announce_mdns(std::string_view server_name, std::string_view fingerprint,
                                            std::uint16_t port)
{
    // Everything that can be refused without the network is checked before the responder starts,
    // so a refusal never leaves a responder behind.
    auto txt = mdns_txt_entries(fingerprint);
    if (!txt)
    {
        return Unexpected { txt.error() };
    }
    auto service = MdnsService {};
    service.instance = mdns_instance_name(server_name);
    service.type = std::string { MDNS_SERVICE_TYPE };
    // Instance and host share one label, which start_mdns_responder also receives as its host
    // label.
    service.host = service.instance + ".local.";
    service.port = port;
    service.addresses = local_addresses();
    service.txt = std::move(*txt);

    // With no usable addresses, the responder is asked to announce the machine's addresses itself.
    auto responder = start_mdns_responder(service.instance, service.addresses.empty());
    if (!responder)
    {
        return Unexpected { responder.error() };
    }
    // On failure, the started responder is destroyed when this returns, which shuts it down.
    if (auto registered = (*responder)->register_service(service); !registered)
    {
        return Unexpected { registered.error() };
    }
    auto fullname = mdns_full_name(service.instance);
    log::info(TARGET, "mDNS announce started",
              { log::field("fullname", fullname), log::field("port", port) });
    return MdnsHandle { std::move(*responder), std::move(fullname) };
}

void stop_mdns(MdnsHandle handle)
{
    // Takes the handle by value, so after release its destructor finds a null responder and does
    // nothing.
    handle.release();
}

} // namespace tessaron
