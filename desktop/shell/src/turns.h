#pragma once

// Turns: one holder at a time, the others waiting in the order they asked. The shell takes one
// for each backend start and one for each settings change, so that two starts never build two
// server states of one data folder and two settings changes never interleave.

#include "server/shutdown.h"

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tessaron::desktop
{

namespace net = boost::asio;

class Turns
{
public:
    // Held by whoever has the turn; gives it to the next in line (or frees it) when it goes.
    class Turn
    {
    public:
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        Turn(Turn const&) = delete;
        Turn& operator=(Turn const&) = delete;
        ~Turn();

    private:
        friend class Turns;
        explicit Turn(Turns& turns) : turns_{ &turns } {}
        struct Release
        {
            void operator()(Turns* turns) const;
        };
        std::unique_ptr<Turns, Release> turns_;
    };

    Turns() = default;
    Turns(Turns const&) = delete;
    Turns& operator=(Turns const&) = delete;

    // Blocks the calling thread (not a worker of the runtime) until it is this caller's turn.
    [[nodiscard]] Turn take();

    // The same for a task on the runtime, which it does not block.
    [[nodiscard]] net::awaitable<Turn> take_async();

private:
    // The turn at once, or the signal that hands it over later.
    [[nodiscard]] std::optional<server::ShutdownReceiver> queue_up();
    void pass_on();

    std::mutex mutex_;
    bool taken_ = false;
    std::deque<server::ShutdownSender> waiting_; // in the order they asked
};

} // namespace tessaron::desktop
