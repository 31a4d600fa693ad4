#pragma once

// Two small channels over a mutex, waitable from a plain thread (blocking) and from a coroutine
// (suspending, without holding a worker thread):
// - a latest-value channel: one current value and a change counter;
// - a broadcast channel: every receiver takes every event sent after it subscribed, from a buffer
//   of a fixed capacity; a receiver that falls behind is told how many events it missed.
// Releasing the sending end closes the channel and wakes every waiting receiver.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaron
{

namespace net = boost::asio;

// The outcome of waiting on a latest-value channel.
enum class WaitResult
{
    Changed,  // the value changed since the receiver last saw it (now marked seen)
    Closed,   // the sending end is gone and no unseen change is left
    TimedOut, // only from the waits with a time limit
};

// The outcome of receiving from a broadcast channel.
enum class RecvStatus
{
    Value,    // `value` holds the next event
    Lagged,   // `missed` events were overwritten before this receiver took them
    Closed,   // the sending end is gone and every held event has been taken
    Empty,    // only from try_recv: nothing is waiting
    TimedOut, // only from recv_for
};

template <class T> struct Received
{
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;   // with Value
    std::uint64_t missed = 0; // with Lagged

    [[nodiscard]] static Received only(RecvStatus status)
    {
        auto out = Received{};
        out.status = status;
        return out;
    }
};

namespace detail
{

// A coroutine's wake-up call: a one-slot channel that the notifier fills without blocking.
using Waker = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// What both channels share: the lock, the thread waiters' condition and the coroutine waiters.
struct SignalState
{
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> wakers; // under `mutex`
    std::uint64_t next_waker_id = 0;                                      // under `mutex`

    // Call with `mutex` held; wake the returned coroutine waiters with wake() (also after unlocking).
    [[nodiscard]] std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> notify_locked()
    {
        changed.notify_all();
        return std::exchange(wakers, {});
    }
};

inline void wake(std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> const& wakers)
{
    for (auto const& entry : wakers)
    {
        // Never runs the waiter inline: its resumption is posted to its own executor.
        entry.second->try_send(boost::system::error_code{});
    }
}

// Marks the channel closed, wakes every waiter, and lets go of the state (a sender's release).
template <class State>
void close_channel(std::shared_ptr<State>& state)
{
    if (!state)
    {
        return;
    }
    auto wakers = decltype(state->wakers){};
    {
        auto const lock = std::lock_guard{ state->mutex };
        state->closed = true;
        wakers = state->notify_locked();
    }
    wake(wakers);
    state.reset();
}

// Suspends the calling coroutine until `ready()` (evaluated with the state's mutex held) is true.
// Cancelling the coroutine's wait throws like any cancelled asio operation.
template <class State, class Ready>
net::awaitable<void> async_wait_until(std::shared_ptr<State> state, Ready ready)
{
    auto const executor = co_await net::this_coro::executor;
    for (;;)
    {
        auto waker = std::make_shared<Waker>(executor, 1);
        auto id = std::uint64_t{ 0 };
        {
            auto const lock = std::lock_guard{ state->mutex };
            if (ready())
            {
                co_return;
            }
            id = state->next_waker_id++;
            state->wakers.emplace_back(id, waker);
        }
        // Registration and the check happen under one lock, so a change between the check and the
        // suspension still finds the waker and fills its slot.
        struct Unregister
        {
            State& state;
            std::uint64_t id;
            ~Unregister()
            {
                auto const lock = std::lock_guard{ state.mutex };
                std::erase_if(state.wakers, [this](auto const& entry) { return entry.first == id; });
            }
        };
        auto const unregister = Unregister{ *state, id };
        co_await waker->async_receive(net::use_awaitable);
    }
}

template <class T> struct LatestState : SignalState
{
    explicit LatestState(T initial) : value{ std::move(initial) } {}

    T value;                   // under `mutex`
    std::uint64_t version = 0; // under `mutex`
    bool closed = false;       // under `mutex`
    std::size_t receivers = 0; // under `mutex`
};

template <class T> struct BroadcastState : SignalState
{
    explicit BroadcastState(std::size_t cap) : capacity{ cap == 0 ? 1 : cap } {}

    std::size_t const capacity;
    std::deque<T> buffer;       // under `mutex`; the newest `capacity` events at most
    std::uint64_t head_seq = 0; // under `mutex`; the number of buffer.front()
    bool closed = false;        // under `mutex`
    std::size_t receivers = 0;  // under `mutex`

    [[nodiscard]] std::uint64_t tail_seq() const
    {
        return head_seq + buffer.size();
    }
};

} // namespace detail

template <class T> class LatestReceiver;

// The sending end of a latest-value channel. Its methods may be called from any thread.
template <class T> class LatestSender
{
public:
    explicit LatestSender(T initial) : state_{ std::make_shared<detail::LatestState<T>>(std::move(initial)) }
    {
    }
    ~LatestSender()
    {
        close();
    }
    LatestSender(LatestSender&&) noexcept = default;
    LatestSender& operator=(LatestSender&& other) noexcept
    {
        if (this != &other)
        {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    LatestSender(LatestSender const&) = delete;
    LatestSender& operator=(LatestSender const&) = delete;

    // Replaces the value unless it equals the current one. True when it was replaced: the change
    // counter moved on and every waiting receiver woke.
    bool send_if_changed(T value)
    {
        auto wakers = decltype(state_->wakers){};
        {
            auto const lock = std::lock_guard{ state_->mutex };
            if (state_->value == value)
            {
                return false;
            }
            state_->value = std::move(value);
            ++state_->version;
            wakers = state_->notify_locked();
        }
        detail::wake(wakers);
        return true;
    }

    // Replaces the value and moves the counter on, even when the value is equal.
    void send(T value)
    {
        auto wakers = decltype(state_->wakers){};
        {
            auto const lock = std::lock_guard{ state_->mutex };
            state_->value = std::move(value);
            ++state_->version;
            wakers = state_->notify_locked();
        }
        detail::wake(wakers);
    }

    // A copy of the current value.
    [[nodiscard]] T current() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->value;
    }

    // How many times the value has changed.
    [[nodiscard]] std::uint64_t version() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->version;
    }

    // A new receiver that counts the current value as seen.
    [[nodiscard]] LatestReceiver<T> subscribe() const
    {
        return LatestReceiver<T>{ state_ };
    }

    [[nodiscard]] std::size_t receiver_count() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->receivers;
    }

private:
    void close()
    {
        detail::close_channel(state_);
    }

    std::shared_ptr<detail::LatestState<T>> state_;
};

// A receiving end of a latest-value channel. Copies remember what the original had seen.
// One receiver is used by one thread or coroutine at a time; different receivers are independent.
template <class T> class LatestReceiver
{
public:
    LatestReceiver(LatestReceiver const& other) : state_{ other.state_ }, seen_{ other.seen_ }
    {
        attach();
    }
    LatestReceiver(LatestReceiver&& other) noexcept : state_{ std::move(other.state_) }, seen_{ other.seen_ }
    {
    }
    LatestReceiver& operator=(LatestReceiver other) noexcept
    {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~LatestReceiver()
    {
        if (state_)
        {
            auto const lock = std::lock_guard{ state_->mutex };
            --state_->receivers;
        }
    }

    // A copy of the current value; does not mark it seen.
    [[nodiscard]] T current() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->value;
    }

    // A copy of the current value, marked seen.
    [[nodiscard]] T take()
    {
        auto const lock = std::lock_guard{ state_->mutex };
        seen_ = state_->version;
        return state_->value;
    }

    // Whether the value changed since this receiver last saw it.
    [[nodiscard]] bool has_changed() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->version != seen_;
    }

    // Whether the sending end is gone.
    [[nodiscard]] bool closed() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->closed;
    }

    // Blocks the calling thread until the value changes past what this receiver saw, or the channel
    // closes. A change that is already unseen returns at once.
    WaitResult wait_changed()
    {
        auto lock = std::unique_lock{ state_->mutex };
        state_->changed.wait(lock, [this] { return ready_locked(); });
        return consume_locked();
    }

    // Like wait_changed, giving up after `timeout`.
    template <class Rep, class Period> WaitResult wait_changed_for(std::chrono::duration<Rep, Period> timeout)
    {
        auto lock = std::unique_lock{ state_->mutex };
        if (!state_->changed.wait_for(lock, timeout, [this] { return ready_locked(); }))
        {
            return WaitResult::TimedOut;
        }
        return consume_locked();
    }

    // Like wait_changed, suspending the calling coroutine instead of blocking its thread.
    net::awaitable<WaitResult> async_wait_changed()
    {
        co_await detail::async_wait_until(state_, [this] { return ready_locked(); });
        auto const lock = std::lock_guard{ state_->mutex };
        co_return consume_locked();
    }

private:
    template <class> friend class LatestSender;

    explicit LatestReceiver(std::shared_ptr<detail::LatestState<T>> state) : state_{ std::move(state) }
    {
        auto const lock = std::lock_guard{ state_->mutex };
        seen_ = state_->version;
        ++state_->receivers;
    }

    void attach()
    {
        if (state_)
        {
            auto const lock = std::lock_guard{ state_->mutex };
            ++state_->receivers;
        }
    }

    [[nodiscard]] bool ready_locked() const
    {
        return state_->version != seen_ || state_->closed;
    }

    WaitResult consume_locked()
    {
        if (state_->version != seen_)
        {
            seen_ = state_->version;
            return WaitResult::Changed;
        }
        return WaitResult::Closed;
    }

    std::shared_ptr<detail::LatestState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T> class BroadcastReceiver;

// The sending end of a broadcast channel. Its methods may be called from any thread.
template <class T> class BroadcastSender
{
public:
    explicit BroadcastSender(std::size_t capacity)
        : state_{ std::make_shared<detail::BroadcastState<T>>(capacity) }
    {
    }
    ~BroadcastSender()
    {
        close();
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept
    {
        if (this != &other)
        {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    BroadcastSender(BroadcastSender const&) = delete;
    BroadcastSender& operator=(BroadcastSender const&) = delete;

    // Hands the event to every current receiver and returns how many there are; without receivers
    // the event is dropped (and 0 returned). When the buffer is full the oldest event is overwritten.
    std::size_t send(T event)
    {
        auto wakers = decltype(state_->wakers){};
        auto receivers = std::size_t{ 0 };
        {
            auto const lock = std::lock_guard{ state_->mutex };
            receivers = state_->receivers;
            if (receivers == 0)
            {
                return 0;
            }
            state_->buffer.push_back(std::move(event));
            if (state_->buffer.size() > state_->capacity)
            {
                state_->buffer.pop_front();
                ++state_->head_seq;
            }
            wakers = state_->notify_locked();
        }
        detail::wake(wakers);
        return receivers;
    }

    // A new receiver that gets every event sent after this call.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const
    {
        return BroadcastReceiver<T>{ state_ };
    }

    [[nodiscard]] std::size_t receiver_count() const
    {
        auto const lock = std::lock_guard{ state_->mutex };
        return state_->receivers;
    }

    [[nodiscard]] std::size_t capacity() const
    {
        return state_->capacity;
    }

private:
    void close()
    {
        detail::close_channel(state_);
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A receiving end of a broadcast channel; move-only. One receiver is used by one thread or
// coroutine at a time; different receivers are independent.
template <class T> class BroadcastReceiver
{
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_{ std::move(other.state_) }, next_{ other.next_ }
    {
    }
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept
    {
        if (this != &other)
        {
            detach();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(BroadcastReceiver const&) = delete;
    BroadcastReceiver& operator=(BroadcastReceiver const&) = delete;
    ~BroadcastReceiver()
    {
        detach();
    }

    // The next event, a lag report or Closed, without waiting (Empty when nothing is there yet).
    [[nodiscard]] Received<T> try_recv()
    {
        if (!state_)
        {
            return Received<T>::only(RecvStatus::Closed);
        }
        auto const lock = std::lock_guard{ state_->mutex };
        if (!ready_locked())
        {
            return Received<T>::only(RecvStatus::Empty);
        }
        return take_locked();
    }

    // Blocks the calling thread until an event, a lag report or the close is there.
    [[nodiscard]] Received<T> recv()
    {
        if (!state_)
        {
            return Received<T>::only(RecvStatus::Closed);
        }
        auto lock = std::unique_lock{ state_->mutex };
        state_->changed.wait(lock, [this] { return ready_locked(); });
        return take_locked();
    }

    // Like recv, giving up after `timeout` (TimedOut).
    template <class Rep, class Period>
    [[nodiscard]] Received<T> recv_for(std::chrono::duration<Rep, Period> timeout)
    {
        if (!state_)
        {
            return Received<T>::only(RecvStatus::Closed);
        }
        auto lock = std::unique_lock{ state_->mutex };
        if (!state_->changed.wait_for(lock, timeout, [this] { return ready_locked(); }))
        {
            return Received<T>::only(RecvStatus::TimedOut);
        }
        return take_locked();
    }

    // Like recv, suspending the calling coroutine instead of blocking its thread.
    net::awaitable<Received<T>> async_recv()
    {
        if (!state_)
        {
            co_return Received<T>::only(RecvStatus::Closed);
        }
        co_await detail::async_wait_until(state_, [this] { return ready_locked(); });
        auto const lock = std::lock_guard{ state_->mutex };
        co_return take_locked();
    }

private:
    template <class> friend class BroadcastSender;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_{ std::move(state) }
    {
        auto const lock = std::lock_guard{ state_->mutex };
        next_ = state_->tail_seq();
        ++state_->receivers;
    }

    void detach()
    {
        if (!state_)
        {
            return;
        }
        // Let go only after unlocking: the mutex lives in the state that this may free.
        auto const state = std::move(state_);
        auto const lock = std::lock_guard{ state->mutex };
        if (--state->receivers == 0)
        {
            // Nobody can take the held events any more: a later receiver starts after them.
            state->head_seq = state->tail_seq();
            state->buffer.clear();
        }
    }

    [[nodiscard]] bool ready_locked() const
    {
        return next_ != state_->tail_seq() || state_->closed;
    }

    Received<T> take_locked()
    {
        if (next_ < state_->head_seq)
        {
            auto const missed = state_->head_seq - next_;
            next_ = state_->head_seq;
            auto out = Received<T>::only(RecvStatus::Lagged);
            out.missed = missed;
            return out;
        }
        if (next_ < state_->tail_seq())
        {
            auto event = state_->buffer[static_cast<std::size_t>(next_ - state_->head_seq)];
            ++next_;
            auto out = Received<T>::only(RecvStatus::Value);
            out.value = std::move(event);
            return out;
        }
        return Received<T>::only(RecvStatus::Closed);
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

} // namespace tessaron
