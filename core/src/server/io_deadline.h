#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tessaron::server
{

namespace net = boost::asio;

// A time limit on a stream's operations: once armed, `expire` (which cancels the operations)
// runs when the time has passed before the limit is disarmed. A wake-up that comes after its
// limit was disarmed or armed again does nothing, so it never cancels a later operation; the
// limit may go while a wake-up is pending. Use it on the stream's strand.
class IoDeadline
{
public:
    IoDeadline(net::any_io_executor const& executor, std::function<void()> expire)
        : timer_{ executor }, shared_{ std::make_shared<Shared>(std::move(expire)) }
    {
    }

    // Starts the limit, replacing one that runs.
    void arm(std::chrono::steady_clock::duration limit)
    {
        auto const generation = ++shared_->generation;
        shared_->expired = false;
        timer_.expires_after(limit);
        timer_.async_wait(
            [shared = shared_, generation](boost::system::error_code ec)
            {
                if (!ec && generation == shared->generation)
                {
                    shared->expired = true;
                    shared->expire();
                }
            });
    }

    // Ends the limit: whether it had expired (and `expire` ran) since it was armed.
    bool disarm()
    {
        ++shared_->generation;
        timer_.cancel();
        return shared_->expired;
    }

private:
    struct Shared
    {
        explicit Shared(std::function<void()> expire_in) : expire{ std::move(expire_in) } {}
        std::function<void()> expire;
        std::uint64_t generation = 0;
        bool expired = false;
    };

    net::steady_timer timer_;
    std::shared_ptr<Shared> shared_;
};

} // namespace tessaron::server
