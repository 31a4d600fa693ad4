/*
 * Implements a latest-value boolean broadcast kept in one ShutdownShared under a mutex. A send
 * stores the value and bumps a version; a receiver counts a change once the version differs from
 * the one it recorded at subscription, or once the sender is released. Blocking waits use the
 * condition variable. Each coroutine receiver registers its own channel with capacity one, held
 * weakly in the shared list, and wake_all signals these channels under the mutex.
 */
#include "server/shutdown.h"

#include <algorithm>
#include <condition_variable>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace tessaron::server
{

namespace detail
{

struct ShutdownWaiter
{
    using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit ShutdownWaiter(net::any_io_executor const& executor) : channel { executor, 1 } {}
    Channel channel;
};

struct ShutdownShared
{
    std::mutex mutex;
    std::condition_variable changed; // for the blocking waits
    bool value = false;
    // Bumped by every send, even one that repeats the same value; receivers compare it with the
    // number they recorded when made.
    std::uint64_t version = 0;
    bool sender_gone = false;
    // Held weakly, so a receiver's waiter dies with the receiver; wake_all prunes the expired ones
    // after signalling.
    std::vector<std::weak_ptr<ShutdownWaiter>> waiters;

    // Wakes every waiter; the channel keeps one wake-up when nobody is receiving yet.
    void wake_all()
    {
        changed.notify_all();
        for (auto const& w : waiters)
        {
            if (auto waiter = w.lock())
            {
                // When the buffer already holds a wake-up, try_send fails, and the pending wake-up
                // stands for this change too.
                waiter->channel.try_send(boost::system::error_code {});
            }
        }
        std::erase_if(waiters, [](auto const& w) { return w.expired(); });
    }
};

} // namespace detail

ShutdownSender::ShutdownSender() : shared_ { std::make_shared<detail::ShutdownShared>() } {}

ShutdownSender::~ShutdownSender()
{
    if (shared_)
    {
        auto const lock = std::lock_guard { shared_->mutex };
        shared_->sender_gone = true;
        shared_->wake_all();
    }
}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : shared_ { std::move(other.shared_) } {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept
{
    if (this != &other)
    {
        // The local takes the old shared state, and its destructor marks that sender gone at the
        // end of the block, after shared_ holds the other's.
        auto old = ShutdownSender { std::move(*this) }; // releases the old channel's sending end
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void ShutdownSender::send(bool value)
{
    if (!shared_)
    {
        return;
    }
    auto const lock = std::lock_guard { shared_->mutex };
    shared_->value = value;
    ++shared_->version;
    shared_->wake_all();
}

ShutdownReceiver ShutdownSender::subscribe() const
{
    return ShutdownReceiver { shared_ };
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownShared> shared)
    : shared_ { std::move(shared) }
{
    if (shared_)
    {
        auto const lock = std::lock_guard { shared_->mutex };
        // Recorded under the mutex, so a send that runs at the same moment is either counted as
        // seen or seen as a change, never half of each.
        seen_ = shared_->version;
    }
}

ShutdownReceiver::~ShutdownReceiver() = default;
ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&&) noexcept = default;

net::awaitable<void> ShutdownReceiver::changed()
{
    if (!shared_)
    {
        co_return;
    }
    auto executor = co_await net::this_coro::executor;
    for (;;)
    {
        {
            auto const lock = std::lock_guard { shared_->mutex };
            // seen_ is never advanced, so once a change has come, this call and every later one
            // return at once.
            if (shared_->sender_gone || shared_->version != seen_)
            {
                co_return;
            }
            // Made on the first wait with the awaiting task's executor and reused by later waits
            // of this receiver.
            if (!waiter_)
            {
                waiter_ = std::make_shared<detail::ShutdownWaiter>(executor);
                shared_->waiters.push_back(waiter_);
            }
        }
        auto [ec] = co_await waiter_->channel.async_receive(net::as_tuple(net::use_awaitable));
        // A wake-up, a stale buffered one, or a cancellation that is not this task's own loops
        // back to check again under the lock.
        if (ec == net::error::operation_aborted || ec == net::experimental::channel_errc::channel_cancelled)
        {
            // Cancelled by the other branch of a race: a later call waits again on the same channel.
            auto const state = co_await net::this_coro::cancellation_state;
            if (state.cancelled() != net::cancellation_type::none)
            {
                throw boost::system::system_error { net::error::operation_aborted };
            }
        }
    }
}

bool ShutdownReceiver::wait_for(std::chrono::milliseconds limit)
{
    if (!shared_)
    {
        return true;
    }
    auto lock = std::unique_lock { shared_->mutex };
    // The predicate is checked under the lock before any wait, so a change already made returns
    // true at once and spurious wake-ups are ignored.
    return shared_->changed.wait_for(lock, limit,
                                     [&] { return shared_->sender_gone || shared_->version != seen_; });
}

bool ShutdownReceiver::value() const
{
    if (!shared_)
    {
        // A receiver with no shared state reports false.
        return false;
    }
    auto const lock = std::lock_guard { shared_->mutex };
    return shared_->value;
}

} // namespace tessaron::server
