#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tessaron::server
{

namespace net = boost::asio;

namespace detail
{
struct ShutdownShared;
struct ShutdownWaiter;
} // namespace detail

class ShutdownReceiver;

// The sending end of the shutdown channel, a latest-value channel of a boolean. Releasing it
// counts as a change for every receiver. Not copyable.
class ShutdownSender
{
public:
    // A channel holding `false`.
    ShutdownSender();
    ~ShutdownSender();
    ShutdownSender(ShutdownSender&&) noexcept;
    ShutdownSender& operator=(ShutdownSender&&) noexcept;
    ShutdownSender(ShutdownSender const&) = delete;
    ShutdownSender& operator=(ShutdownSender const&) = delete;

    // Stores the value and wakes every receiver. Never fails; without receivers nothing happens.
    void send(bool value);
    // A new receiving end; the value present now counts as already seen.
    [[nodiscard]] ShutdownReceiver subscribe() const;

private:
    std::shared_ptr<detail::ShutdownShared> shared_;
};

// A receiving end. Use from one task at a time.
class ShutdownReceiver
{
public:
    ~ShutdownReceiver();
    ShutdownReceiver(ShutdownReceiver&&) noexcept;
    ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept;
    ShutdownReceiver(ShutdownReceiver const&) = delete;
    ShutdownReceiver& operator=(ShutdownReceiver const&) = delete;

    // Completes when a value has been sent since this receiver was made, or the sender is gone (at
    // once when that already happened). The change is not used up: a wait that loses a race with
    // `||` (completed, but its result dropped) loses nothing, and every later wait completes at
    // once too. Supports cancellation, so it can race other operations with `||`.
    [[nodiscard]] net::awaitable<void> changed();

    // The same wait for a thread outside the runtime, blocking it for at most `limit`: true when
    // the change came, false when the time ran out.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds limit);

    // The latest value.
    [[nodiscard]] bool value() const;

private:
    friend class ShutdownSender;
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownShared> shared);

    std::shared_ptr<detail::ShutdownShared> shared_;
    std::shared_ptr<detail::ShutdownWaiter> waiter_;
    std::uint64_t seen_ = 0;
};

} // namespace tessaron::server
