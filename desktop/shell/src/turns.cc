#include "turns.h"

// g++ 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines the awaits; the frame's own pair is used at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <optional>

namespace tessaron::desktop
{

void Turns::Turn::Release::operator()(Turns* turns) const
{
    turns->pass_on();
}

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept
{
    turns_ = std::move(other.turns_);
    return *this;
}

Turns::Turn::~Turn() = default;

std::optional<server::ShutdownReceiver> Turns::queue_up()
{
    auto const lock = std::lock_guard{ mutex_ };
    if (!taken_)
    {
        taken_ = true;
        return std::nullopt;
    }
    auto& signal = waiting_.emplace_back();
    return signal.subscribe();
}

// The turn goes straight to the next in line, so that nobody who asked later can slip in.
void Turns::pass_on()
{
    auto next = std::optional<server::ShutdownSender>{};
    {
        auto const lock = std::lock_guard{ mutex_ };
        if (waiting_.empty())
        {
            taken_ = false;
            return;
        }
        next.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    next->send(true);
}

Turns::Turn Turns::take()
{
    if (auto handed = queue_up())
    {
        while (!handed->wait_for(std::chrono::hours{ 1 }))
        {
        }
    }
    return Turn{ *this };
}

net::awaitable<Turns::Turn> Turns::take_async()
{
    if (auto handed = queue_up())
    {
        co_await handed->changed();
    }
    co_return Turn{ *this };
}

} // namespace tessaron::desktop
