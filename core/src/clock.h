#pragma once

#include <chrono>
#include <functional>

namespace tessaron
{

using MonotonicInstant = std::chrono::steady_clock::time_point;

// A source of monotonic instants; tests replace the steady clock with one they move by hand.
using MonotonicClock = std::function<MonotonicInstant()>;

[[nodiscard]] inline MonotonicInstant monotonic_now()
{
    return std::chrono::steady_clock::now();
}

} // namespace tessaron
