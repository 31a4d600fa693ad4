/*
 * Runs each accepted TLS connection and keeps the registry through which the server closes
 * connections from other threads. handle_tls_connection joins the connection to the ConnectionSet,
 * does the handshake, hashes the client certificate into a fingerprint, records it with its
 * pairing, caps a paired device's connections and hands the stream to serve_http. Entries live
 * under the set's mutex, but a socket is touched only by closures posted to its connection's
 * executor, through a Slot shared by the member and those closures.
 */
#include "server/connection.h"

#include "hash.h"
#include "logging.h"
#include "server/transport.h"

#include <algorithm>
#include <functional>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::server
{

namespace
{

constexpr auto LOG_TARGET = "tessaron_core::server";

std::string endpoint_text(net::ip::tcp::endpoint const& peer)
{
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

net::awaitable<std::optional<std::string>> serve(TlsStream& stream, net::ip::tcp::endpoint const& peer,
                                                 std::shared_ptr<Router const> const& router,
                                                 ConnectionSettings const& settings, ConnectionSet::Member& member)
{
    auto executor = co_await net::this_coro::executor;

    // The time limit cancels the socket's operations, which ends the handshake with an error.
    auto limit = IoDeadline<TlsStream> { stream, settings.handshake_timeout };
    auto [ec] =
        co_await stream.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    // The timer is disarmed before its state is read; when it has fired, the handshake's error is
    // only the cancellation, so the timeout is reported instead of ec.
    limit.disarm();
    if (limit.expired())
    {
        co_return std::string { "TLS handshake timed out" };
    }
    if (ec)
    {
        co_return ec.message();
    }

    // The get0 call takes no reference, so cert is not freed here.
    auto* cert = SSL_get0_peer_certificate(stream.native_handle());
    if (cert == nullptr)
    {
        co_return std::string { "client presented no certificate" };
    }
    auto* der = static_cast<unsigned char*>(nullptr);
    // With der null, i2d_X509 allocates the encoding into der; it is freed right after hashing.
    auto const der_len = i2d_X509(cert, &der);
    if (der_len <= 0)
    {
        co_return std::string { "client certificate cannot be encoded" };
    }
    auto const fingerprint = certificate_fingerprint(
        std::span { reinterpret_cast<std::byte const*>(der), static_cast<std::size_t>(der_len) });
    OPENSSL_free(der);

    log::debug(LOG_TARGET, "TLS connection established",
               { log::field("peer", endpoint_text(peer)), log::field("fingerprint", fingerprint) });
    auto const paired = router->is_paired(fingerprint);
    // Fingerprint and pairing are recorded before any request, so the set's eviction choices can
    // see them.
    member.identify(fingerprint, paired);
    if (paired)
    {
        member.limit_device_connections(settings.max_device_connections);
    }

    // No temporaries inside the co_await expression: g++ 12 destroys such temporaries twice.
    auto client = ClientFingerprint { fingerprint };
    auto result = co_await serve_http(stream, router, std::move(client), settings);
    co_return result;
}

} // namespace

// Shared by the member and every posted close, so a close that runs after the member left still
// finds the slot and sees the null socket.
struct ConnectionSet::Slot
{
    // Used on the connection's strand only; none once the connection has left the set.
    net::ip::tcp::socket* socket = nullptr;
    bool closed = false;
    std::string reason;
};

ConnectionSet::Member& ConnectionSet::Member::operator=(Member&& other) noexcept
{
    if (this != &other)
    {
        // The current membership is dropped first; the other's id becomes 0 so its destructor
        // erases nothing.
        leave();
        set_ = std::move(other.set_);
        id_ = std::exchange(other.id_, 0);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ConnectionSet::Member::~Member()
{
    leave();
}

bool ConnectionSet::Member::closed_by_set() const
{
    return slot_ && slot_->closed;
}

std::string_view ConnectionSet::Member::closed_because() const
{
    // A slot closed at join time, because the set was already closed, has no reason, so the
    // default text is given.
    return slot_ && !slot_->reason.empty() ? std::string_view { slot_->reason }
                                           : std::string_view { "closed when the server stopped" };
}

void ConnectionSet::Member::identify(std::string fingerprint, bool paired)
{
    if (!set_ || id_ == 0)
    {
        return;
    }
    auto const lock = std::lock_guard { set_->mutex_ };
    if (auto const it = set_->members_.find(id_); it != set_->members_.end())
    {
        it->second.fingerprint = std::move(fingerprint);
        it->second.paired = paired;
    }
}

void ConnectionSet::Member::limit_device_connections(std::size_t most)
{
    if (!set_ || id_ == 0)
    {
        return;
    }
    auto const lock = std::lock_guard{ set_->mutex_ };
    auto const own = set_->members_.find(id_);
    if (own == set_->members_.end())
    {
        return;
    }
    // The count includes this connection. The oldest entry with no request in flight is chosen; if
    // all are busy, this newest connection is closed instead. With most 2 and three connections
    // whose oldest is busy and second idle, the second is closed.
    auto held = std::size_t{ 0 };
    auto* oldest_idle = static_cast<Entry*>(nullptr);
    // The map is ordered by id, that is by age.
    for (auto& [id, entry] : set_->members_)
    {
        if (entry.evicted || !entry.paired || entry.fingerprint != own->second.fingerprint)
        {
            continue;
        }
        ++held;
        if (oldest_idle == nullptr && (!entry.activity || entry.activity->requests.load() == 0))
        {
            oldest_idle = &entry;
        }
    }
    if (held > most)
    {
        oldest_idle = oldest_idle != nullptr ? oldest_idle : &own->second;
        // Marked evicted under the lock, so later counts skip it before its socket is actually
        // shut.
        oldest_idle->evicted = true;
        close_on_strand(*oldest_idle, DEVICE_CONNECTIONS_ERROR);
    }
}

std::shared_ptr<ConnectionActivity> ConnectionSet::Member::activity() const
{
    if (!set_ || id_ == 0)
    {
        return nullptr;
    }
    auto const lock = std::lock_guard{ set_->mutex_ };
    auto const it = set_->members_.find(id_);
    return it != set_->members_.end() ? it->second.activity : nullptr;
}

void ConnectionSet::Member::leave()
{
    // The socket pointer is cleared first, so a close still queued on the strand finds nothing to
    // shut down once the socket is gone.
    if (slot_)
    {
        slot_->socket = nullptr;
    }
    if (set_ && id_ != 0)
    {
        auto const lock = std::lock_guard { set_->mutex_ };
        set_->members_.erase(id_);
    }
    set_.reset();
    id_ = 0;
}

ConnectionSet::Member ConnectionSet::join(std::shared_ptr<ConnectionSet> const& set, net::ip::tcp::socket& socket)
{
    auto member = Member {};
    member.slot_ = std::make_shared<Slot>();
    auto const lock = std::lock_guard { set->mutex_ };
    // After close_all no connection joins: the member stays without set and id, and
    // handle_tls_connection skips serving it.
    if (set->closed_)
    {
        member.slot_->closed = true;
        return member;
    }
    member.slot_->socket = &socket;
    member.set_ = set;
    member.id_ = set->next_id_++;
    set->members_.emplace(member.id_, Entry{ .executor = socket.get_executor(),
                                             .slot = member.slot_,
                                             .fingerprint = {},
                                             .paired = false,
                                             .evicted = false,
                                             .activity = std::make_shared<ConnectionActivity>() });
    return member;
}

void ConnectionSet::close_on_strand(Entry const& entry, std::string_view why)
{
    // The socket belongs to its strand. Shut down, every pending and later read or write of the
    // connection fails, so its services end as they do for a dropped connection.
    net::post(entry.executor,
              [slot = entry.slot, why = std::string { why }]
              {
                  // The strand may run this after the member left or after another close; both
                  // cases leave the socket alone, and the first reason given is kept. The reason
                  // was copied into the closure, as the caller's view may not last until then.
                  if (slot->socket == nullptr || slot->closed)
                  {
                      return;
                  }
                  slot->closed = true;
                  slot->reason = why;
                  auto ignored = boost::system::error_code {};
                  // Errors are ignored; shutdown makes later reads and writes fail, and cancel
                  // ends those already pending.
                  slot->socket->shutdown(net::socket_base::shutdown_both, ignored);
                  slot->socket->cancel(ignored);
              });
}

void ConnectionSet::close_all()
{
    // Entries are copied under the lock and the closes are posted after it is released; closed_
    // set here turns away later joins.
    auto entries = std::vector<Entry> {};
    {
        auto const lock = std::lock_guard { mutex_ };
        closed_ = true;
        for (auto const& [id, entry] : members_)
        {
            entries.push_back(entry);
        }
    }
    for (auto const& entry : entries)
    {
        close_on_strand(entry, "closed when the server stopped");
    }
}

std::size_t ConnectionSet::unpaired() const
{
    auto const lock = std::lock_guard { mutex_ };
    // Evicted connections are not counted, since their close is already on its way.
    return static_cast<std::size_t>(std::ranges::count_if(
        members_, [](auto const& member) { return !member.second.paired && !member.second.evicted; }));
}

bool ConnectionSet::close_oldest_unpaired(std::function<bool(std::string_view)> const& is_paired)
{
    // The registry is asked without the set's lock held: its own lock is never taken inside this one.
    auto candidates = std::vector<std::pair<std::uint64_t, std::string>> {};
    {
        auto const lock = std::lock_guard { mutex_ };
        for (auto const& [id, entry] : members_)
        {
            if (!entry.paired && !entry.evicted)
            {
                candidates.emplace_back(id, entry.fingerprint);
            }
        }
    }
    for (auto const& [id, fingerprint] : candidates)
    {
        // A connection that has not finished its handshake has no fingerprint and can always be
        // closed; one whose device was paired since it joined is marked paired and kept.
        auto const paired = !fingerprint.empty() && is_paired && is_paired(fingerprint);
        auto const lock = std::lock_guard { mutex_ };
        // The entry is looked up again under the lock, since it may have left or been evicted
        // while the registry was asked.
        auto const it = members_.find(id);
        if (it == members_.end() || it->second.evicted)
        {
            continue;
        }
        if (paired)
        {
            it->second.paired = true;
            continue;
        }
        it->second.evicted = true;
        close_on_strand(it->second, "closed to make room for another connection");
        return true;
    }
    return false;
}

std::size_t ConnectionSet::size() const
{
    auto const lock = std::lock_guard { mutex_ };
    return members_.size();
}

net::awaitable<void> handle_tls_connection(net::ip::tcp::socket socket, net::ip::tcp::endpoint peer,
                                           std::shared_ptr<TlsConfig> tls,
                                           std::shared_ptr<Router const> router, ConnectionSettings settings)
{
    auto error = std::optional<std::string> {};
    try
    {
        auto stream = TlsStream { std::move(socket), tls_context(*tls) };
        // The set holds the plain TCP socket, so a close shuts the connection below TLS.
        auto member = settings.connections ? ConnectionSet::join(settings.connections, stream.next_layer())
                                           : ConnectionSet::Member {};
        // The activity record reaches serve_http through the settings; without a set it is null.
        settings.activity = member.activity();
        if (!member.closed_by_set())
        {
            error = co_await serve(stream, peer, router, settings, member);
        }
        auto ignored = boost::system::error_code {};
        stream.lowest_layer().shutdown(net::socket_base::shutdown_both, ignored);
        stream.lowest_layer().close(ignored);
        // A close by the set overrides serve's error, so the log names why the server closed it.
        if (member.closed_by_set())
        {
            error = std::string { member.closed_because() };
        }
    }
    catch (std::exception const& e)
    {
        error = e.what();
    }
    if (error)
    {
        log::debug(LOG_TARGET, "connection ended with error",
                   { log::field("peer", endpoint_text(peer)), log::field("error", *error) });
    }
}

} // namespace tessaron::server
