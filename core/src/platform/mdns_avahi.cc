// The mDNS responder on Avahi's embeddable stack (avahi-core) with a threaded poll of its own:
// no daemon, no D-Bus.

#include "c_handle.h"
#include "logging.h"
#include "mdns.h"
#include "platform/processes.h"

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tessaron
{

namespace
{

constexpr std::string_view TARGET = "tessaron_core::mdns";
// The library's own messages; the default filter passes only WARN and above from it.
constexpr std::string_view LIBRARY_TARGET = "avahi";

// ERROR and WARN map one to one, NOTICE and INFO both become Info, and every other level, DEBUG
// included, stays Debug; a null text is logged as empty.
void forward_library_log(AvahiLogLevel level, char const* text)
{
    auto ours = log::Level::Debug;
    switch (level)
    {
    case AVAHI_LOG_ERROR:
        ours = log::Level::Error;
        break;
    case AVAHI_LOG_WARN:
        ours = log::Level::Warn;
        break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
        ours = log::Level::Info;
        break;
    default:
        break;
    }
    log::emit(ours, LIBRARY_TARGET, text != nullptr ? text : "");
}

// Copies the library's text for an error code into a string for formatting.
std::string avahi_error(int code)
{
    return avahi_strerror(code);
}

// "_tessaron._tcp.local." -> type "_tessaron._tcp" and domain "local": the last label is the domain.
std::pair<std::string, std::string> split_service_type(std::string_view type)
{
    if (type.ends_with('.'))
    {
        type.remove_suffix(1);
    }
    auto const dot = type.rfind('.');
    // A type with no dot, such as "_x", keeps its whole text as the type and gets the domain
    // "local".
    if (dot == std::string_view::npos)
    {
        return { std::string { type }, "local" };
    }
    return { std::string { type.substr(0, dot) }, std::string { type.substr(dot + 1) } };
}

// Strips one trailing dot, so "host.local." becomes "host.local"; a name without one is returned
// unchanged.
std::string without_final_dot(std::string_view name)
{
    if (name.ends_with('.'))
    {
        name.remove_suffix(1);
    }
    return std::string { name };
}

using StringListPtr = CHandle<AvahiStringList, avahi_string_list_free>;

// Owns one threaded poll and one avahi-core server running on it. Each registered service is an
// entry group, found by full name in groups_ and mapped back to its name in names_ for the state
// callback. Calls from other threads take the poll lock before touching the server or the maps.
class AvahiResponder final : public MdnsResponder
{
public:
    AvahiResponder() = default;
    AvahiResponder(AvahiResponder const&) = delete;
    AvahiResponder& operator=(AvahiResponder const&) = delete;

    ~AvahiResponder() override
    {
        if (poll_ != nullptr)
        {
            // Stopping joins the responder's thread; after it, the server is ours alone, and freeing
            // it sends every goodbye still queued before the sockets close.
            avahi_threaded_poll_stop(poll_);
        }
        // The server was built on the poll's API, so it is freed before the poll; each step checks
        // for null because start may have failed partway.
        if (server_ != nullptr)
        {
            avahi_server_free(server_);
        }
        if (poll_ != nullptr)
        {
            avahi_threaded_poll_free(poll_);
        }
    }

    // Called once, before any registration; on failure the members made so far stay set, and the
    // destructor frees them.
    Result<void, MdnsError> start(std::string_view host_label, bool automatic_addresses)
    {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr)
        {
            return Unexpected { MdnsError { "mDNS responder could not start: out of memory" } };
        }
        auto config = AvahiServerConfig {};
        avahi_server_config_init(&config);
        // The config starts with a host name of its own, which is freed before a copy of the label
        // is put in its place; strndup is used because the view has no terminator.
        avahi_free(config.host_name);
        config.host_name = avahi_strndup(host_label.data(), host_label.size());
        // The server listens on IPv4 only, so the responder announces no IPv6 addresses either.
        config.use_ipv6 = 0;
        config.publish_hinfo = 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        config.publish_aaaa_on_ipv4 = 0;
        config.publish_a_on_ipv6 = 0;
        config.add_service_cookie = 0;
        // With automatic addresses off, the server announces no address records for its host, and
        // register_service adds one for each address a service lists.
        config.publish_addresses = automatic_addresses ? 1 : 0;
        auto error = 0;
        // The server callback may already run inside avahi_server_new, before server_ is set.
        server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiResponder::on_server_state,
                                   this, &error);
        // Freed on both paths, since the config owns the host name copy.
        avahi_server_config_free(&config);
        if (server_ == nullptr)
        {
            return Unexpected { MdnsError {
                fmt::format("mDNS responder could not start: {}", avahi_error(error)) } };
        }
        // The library opens its wake-up pipe and its netlink socket without close-on-exec.
        platform::mark_descriptors_close_on_exec();
        // The thread starts only after the server exists, so until here no other thread touches
        // it.
        if (avahi_threaded_poll_start(poll_) < 0)
        {
            return Unexpected { MdnsError { "mDNS responder could not start: no thread" } };
        }
        return {};
    }

    // The TXT list is built before the poll lock is taken; under the lock a group is created,
    // given one A record per address and the service, then committed. Any failure frees the group
    // and drops its name, and groups_ gains the entry only after a successful commit.
    Result<void, MdnsError> register_service(MdnsService const& service) override
    {
        auto const fullname = mdns_full_name(service.instance);
        auto const [type, domain] = split_service_type(service.type);
        auto const host = without_final_dot(service.host);

        auto txt = StringListPtr {};
        for (auto const& entry : service.txt)
        {
            // avahi_string_list_add_pair takes the old list and returns the new head, so release
            // hands ownership to the call and reset takes back whatever it returns.
            txt.reset(avahi_string_list_add_pair(txt.release(), entry.key.c_str(), entry.value.c_str()));
        }

        auto const lock = PollLock { poll_ };
        auto* group = avahi_s_entry_group_new(server_, &AvahiResponder::on_group_state, this);
        if (group == nullptr)
        {
            return Unexpected { registration_error() };
        }
        // The name is stored before anything is added, so on_group_state finds it even when it
        // runs during this registration.
        names_[group] = fullname;
        auto const fail = [&]
        {
            // The error text is read from the server's last error before the name is dropped and
            // the group freed.
            auto const failure = registration_error();
            names_.erase(group);
            avahi_s_entry_group_free(group);
            return Unexpected { failure };
        };
        for (auto const& bytes : service.addresses)
        {
            auto address = AvahiAddress {};
            address.proto = AVAHI_PROTO_INET;
            // The copy takes bytes.size() bytes into the 4-byte IPv4 field, so each address is
            // expected to hold exactly the four bytes of an IPv4 address.
            std::memcpy(&address.data.ipv4.address, bytes.data(), bytes.size()); // network order
            // No reverse (PTR) records: another responder on this machine publishes those for its own
            // host name and the registration would collide with it.
            if (avahi_server_add_address(server_, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                         AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address) < 0)
            {
                return fail();
            }
        }
        // NO_COOKIE matches add_service_cookie = 0 in the server config.
        if (avahi_server_add_service_strlst(server_, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AVAHI_PUBLISH_NO_COOKIE, service.instance.c_str(), type.c_str(),
                                            domain.c_str(), host.c_str(), service.port, txt.get()) < 0)
        {
            return fail();
        }
        // Commit starts probing and announcing; a collision found afterwards reaches
        // on_group_state as its COLLISION state.
        if (avahi_s_entry_group_commit(group) < 0)
        {
            return fail();
        }
        groups_[fullname] = group;
        return {};
    }

    // Returns false when the name is unknown or the confirmation timer cannot be made. Otherwise
    // it waits up to `wait`; true means the responder's thread ran a zero-delay timer queued after
    // the group was freed.
    bool withdraw(std::string_view fullname, std::chrono::milliseconds wait) override
    {
        auto expected = std::uint64_t {};
        {
            auto const lock = PollLock { poll_ };
            auto const it = groups_.find(std::string { fullname });
            if (it == groups_.end())
            {
                return false;
            }
            // Freeing the group queues the goodbyes (TTL 0) of everything it announced.
            names_.erase(it->second);
            avahi_s_entry_group_free(it->second);
            groups_.erase(it);

            // The confirmation: the responder's thread has run past the withdrawal.
            auto now = timeval {};
            auto const* api = avahi_threaded_poll_get(poll_);
            auto const state = std::lock_guard { confirm_mutex_ };
            // Each withdrawal takes the next number, and on_confirm publishes the newest one, so
            // one timer can confirm several: if the timer for 2 runs first, the waits for 1 and 2
            // both end.
            expected = ++confirm_requested_;
            // avahi_elapse_time sets now to the current time plus zero, so the timer is due on the
            // thread's next pass.
            if (api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &AvahiResponder::on_confirm, this) ==
                nullptr)
            {
                return false;
            }
        }
        // The wait happens after the poll lock is released; holding it would keep the responder's
        // thread from running the timer.
        auto state = std::unique_lock { confirm_mutex_ };
        return confirm_cv_.wait_for(state, wait, [&] { return confirm_done_ >= expected; });
    }

private:
    // Holds avahi_threaded_poll_lock for a scope, so every return from register_service and
    // withdraw releases it.
    class PollLock
    {
    public:
        explicit PollLock(AvahiThreadedPoll* poll) : poll_ { poll }
        {
            avahi_threaded_poll_lock(poll_);
        }
        ~PollLock()
        {
            avahi_threaded_poll_unlock(poll_);
        }
        PollLock(PollLock const&) = delete;
        PollLock& operator=(PollLock const&) = delete;

    private:
        AvahiThreadedPoll* poll_;
    };

    // Uses the server's last error code, so it must be called before anything else can change that
    // code.
    MdnsError registration_error() const
    {
        return MdnsError { fmt::format("mDNS registration failed: {}",
                                       avahi_error(avahi_server_errno(server_))) };
    }

    // Runs on the responder's thread, or inside avahi_server_new: only the arguments are used.
    static void on_server_state(AvahiServer* server, AvahiServerState state, void* /*userdata*/)
    {
        switch (state)
        {
        case AVAHI_SERVER_COLLISION:
            // On COLLISION and FAILURE only a warning is logged; the server is left as it is.
            log::warn(TARGET, "mDNS host name collision",
                      { log::field("host", avahi_server_get_host_name_fqdn(server)) });
            break;
        case AVAHI_SERVER_FAILURE:
            log::warn(TARGET, "mDNS responder failed",
                      { log::field("error", avahi_error(avahi_server_errno(server))) });
            break;
        default:
            break;
        }
    }

    // Runs on the responder's thread, or inside the registration, with the poll lock held.
    static void on_group_state(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                               void* userdata)
    {
        // A group absent from names_ is logged with an empty full name.
        auto const& names = static_cast<AvahiResponder*>(userdata)->names_;
        auto const it = names.find(group);
        auto const fullname = it != names.end() ? it->second : std::string {};
        switch (state)
        {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            log::debug(TARGET, "mDNS service established", { log::field("fullname", fullname) });
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            log::warn(TARGET, "mDNS name collision", { log::field("fullname", fullname) });
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            log::warn(TARGET, "mDNS registration failed",
                      { log::field("fullname", fullname),
                        log::field("error", avahi_error(avahi_server_errno(server))) });
            break;
        default:
            break;
        }
    }

    // Runs on the responder's thread: it frees its own one-shot timer, then publishes the newest
    // requested number. The poll lock is taken before confirm_mutex_ here, the same order as in
    // withdraw.
    static void on_confirm(AvahiTimeout* timeout, void* userdata)
    {
        auto* self = static_cast<AvahiResponder*>(userdata);
        avahi_threaded_poll_get(self->poll_)->timeout_free(timeout);
        {
            auto const state = std::lock_guard { self->confirm_mutex_ };
            self->confirm_done_ = self->confirm_requested_;
        }
        // Notified after the mutex is released, so woken waiters can take it at once.
        self->confirm_cv_.notify_all();
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiServer* server_ = nullptr;
    // Both guarded by the poll lock.
    std::map<std::string, AvahiSEntryGroup*> groups_;
    // Group to full name, for the state callback, which receives only the group.
    std::map<AvahiSEntryGroup const*, std::string> names_;

    std::mutex confirm_mutex_;
    std::condition_variable confirm_cv_;
    // Incremented by withdraw; confirm_done_ catches up to it when a timer runs, and both are
    // guarded by confirm_mutex_.
    std::uint64_t confirm_requested_ = 0;
    std::uint64_t confirm_done_ = 0;
};

} // namespace

// Installs the log forwarder once per process, before the first server exists. On failure the
// responder is destroyed, and its destructor frees whatever start created.
Result<std::unique_ptr<MdnsResponder>, MdnsError> start_mdns_responder(std::string_view host_label,
                                                                       bool automatic_addresses)
{
    static auto once = std::once_flag {};
    std::call_once(once, [] { avahi_set_log_function(&forward_library_log); });

    auto responder = std::make_unique<AvahiResponder>();
    if (auto started = responder->start(host_label, automatic_addresses); !started)
    {
        return Unexpected { started.error() };
    }
    return std::unique_ptr<MdnsResponder> { std::move(responder) };
}

} // namespace tessaron
