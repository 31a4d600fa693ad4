/*
 * Tests two channel kinds: a latest-value channel, where receivers see only the newest value plus
 * a per-receiver changed flag, and a bounded broadcast channel, where each receiver gets every
 * later event in order unless it falls more than the capacity behind. Both blocking thread waits
 * and coroutine waits on a boost::asio thread pool are exercised. Closing is done by destroying
 * the sender, usually by resetting a std::optional that holds it. Timing rests on two constants: a
 * short wait that is expected to time out, and a long one that expires only when a wake-up is
 * lost.
 */
#include "channels.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace tessaron
{
namespace
{

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Long enough that a missing wake-up shows, short enough to keep the suite quick.
constexpr auto NO_CHANGE_WAIT = 50ms;
// Upper bound for waits that must finish; it is reached only when a wake-up is lost, so the large
// value costs nothing on passing runs.
constexpr auto LONG_WAIT = 10s;

// Runs the coroutine on the pool and returns a std::future for its co_return value, so the test
// thread can block with wait_for and see any exception through get().
template <class F> auto spawn(net::thread_pool& pool, F&& coroutine)
{
    return net::co_spawn(pool, std::forward<F>(coroutine), net::use_future);
}

TEST(LatestChannelTest, NewReceiverCountsTheCurrentValueAsSeen)
{
    auto tx = LatestSender<int> { 1 };
    tx.send(2);
    // Subscribing after send(2) counts the current version as already seen, so the new receiver
    // reports no change until the next send.
    auto rx = tx.subscribe();

    EXPECT_EQ(2, rx.current());
    EXPECT_FALSE(rx.has_changed());
    // A wait with nothing new ends as TimedOut after NO_CHANGE_WAIT rather than reporting the
    // value that was current at subscribe time.
    EXPECT_EQ(WaitResult::TimedOut, rx.wait_changed_for(NO_CHANGE_WAIT));

    tx.send(3);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(WaitResult::Changed, rx.wait_changed_for(NO_CHANGE_WAIT));
    // After the Changed wait and this read, the send of 3 counts as seen, so has_changed turns
    // false again.
    EXPECT_EQ(3, rx.current());
    EXPECT_FALSE(rx.has_changed());
}

TEST(LatestChannelTest, EqualValueIsNoChange)
{
    auto tx = LatestSender<std::string> { "a" };
    auto rx = tx.subscribe();

    // send_if_changed compares with the stored value; the equal "a" leaves the version at 0 and
    // wakes nobody.
    EXPECT_FALSE(tx.send_if_changed("a"));
    EXPECT_EQ(0U, tx.version());
    EXPECT_EQ(WaitResult::TimedOut, rx.wait_changed_for(NO_CHANGE_WAIT));

    EXPECT_TRUE(tx.send_if_changed("b"));
    EXPECT_EQ(1U, tx.version());
    EXPECT_EQ(WaitResult::Changed, rx.wait_changed_for(NO_CHANGE_WAIT));

    // A plain send bumps the version even for a value equal to the stored one: "b" again moves it
    // from 1 to 2 and flags the receiver.
    tx.send("b");
    EXPECT_EQ(2U, tx.version());
    EXPECT_TRUE(rx.has_changed());
}

TEST(LatestChannelTest, ValueIsKeptWithoutReceivers)
{
    auto tx = LatestSender<int> { 0 };
    EXPECT_TRUE(tx.send_if_changed(7));
    // With no receivers the value is still stored, and a later subscriber starts from 7.
    EXPECT_EQ(0U, tx.receiver_count());
    EXPECT_EQ(7, tx.current());
    EXPECT_EQ(7, tx.subscribe().current());
}

TEST(LatestChannelTest, ChangesBeforeAWaitCoalesce)
{
    auto tx = LatestSender<int> { 0 };
    auto rx = tx.subscribe();
    // Two sends before any wait produce a single Changed; the intermediate 1 is never observed,
    // and once 2 is read the next wait times out.
    tx.send(1);
    tx.send(2);

    EXPECT_EQ(WaitResult::Changed, rx.wait_changed());
    EXPECT_EQ(2, rx.current());
    EXPECT_EQ(WaitResult::TimedOut, rx.wait_changed_for(NO_CHANGE_WAIT));
}

TEST(LatestChannelTest, CopiesAndCounts)
{
    auto tx = LatestSender<int> { 0 };
    auto rx = tx.subscribe();
    tx.send(1);
    {
        // A copy registers as a second receiver and starts with the same unseen change as rx;
        // take() on the copy clears only the copy's flag.
        auto copy = rx;
        EXPECT_EQ(2U, tx.receiver_count());
        EXPECT_TRUE(copy.has_changed());
        EXPECT_EQ(1, copy.take());
        EXPECT_FALSE(copy.has_changed());
        EXPECT_TRUE(rx.has_changed());
        // Moving keeps the count at 2, so the moved-from receiver no longer counts and the
        // moved-to one keeps the copy's seen state.
        auto moved = std::move(copy);
        EXPECT_EQ(2U, tx.receiver_count());
        EXPECT_FALSE(moved.has_changed());
    }
    // Leaving the scope destroys both the copy and the moved receiver, so only rx remains
    // registered.
    EXPECT_EQ(1U, tx.receiver_count());
}

TEST(LatestChannelTest, ClosingWakesABlockedThread)
{
    // Holding the sender in an optional lets reset() destroy it mid-test, which is how the channel
    // is closed.
    auto tx = std::optional<LatestSender<int>> { std::in_place, 0 };
    auto rx = tx->subscribe();
    auto waiting = std::async(std::launch::async, [&rx] { return rx.wait_changed(); });
    // Confirms the thread is really blocked before closing, so the later ready state proves the
    // close woke it.
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(NO_CHANGE_WAIT));

    tx.reset();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(LONG_WAIT));
    EXPECT_EQ(WaitResult::Closed, waiting.get());
    EXPECT_TRUE(rx.closed());
    // After the close the receiver still holds the last value, 0.
    EXPECT_EQ(0, rx.current());
}

TEST(LatestChannelTest, UnseenChangeIsReportedBeforeTheClose)
{
    auto tx = std::optional<LatestSender<int>> { std::in_place, 0 };
    auto rx = tx->subscribe();
    tx->send(5);
    tx.reset();

    // The unseen 5 sent before the close is reported as Changed first; only then does Closed
    // appear, and it repeats for plain and timed waits.
    EXPECT_EQ(WaitResult::Changed, rx.wait_changed());
    EXPECT_EQ(5, rx.current());
    EXPECT_EQ(WaitResult::Closed, rx.wait_changed());
    EXPECT_EQ(WaitResult::Closed, rx.wait_changed_for(NO_CHANGE_WAIT));
}

TEST(LatestChannelTest, CoroutineWaitsWithoutHoldingAThread)
{
    // One worker thread: if a waiting coroutine blocked it, the second coroutine could never run.
    auto pool = net::thread_pool { 1 };
    auto tx = std::optional<LatestSender<int>> { std::in_place, 0 };
    auto rx = tx->subscribe();
    auto seen = spawn(pool,
                      [&]() -> net::awaitable<std::vector<int>>
                      {
                          auto values = std::vector<int> {};
                          // The loop ends on the first result other than Changed, which is Closed
                          // after tx.reset().
                          while (co_await rx.async_wait_changed() == WaitResult::Changed)
                          {
                              values.push_back(rx.current());
                          }
                          co_return values;
                      });
    auto sent = spawn(pool,
                      [&]() -> net::awaitable<void>
                      {
                          auto timer = net::steady_timer { co_await net::this_coro::executor };
                          for (auto i = 1; i <= 3; ++i)
                          {
                              // The 5 ms pauses let the reader run between sends, but changes can
                              // still coalesce, so the test checks only the final 3 and the
                              // ascending order, not that all three values arrived.
                              timer.expires_after(5ms);
                              co_await timer.async_wait(net::use_awaitable);
                              tx->send(i);
                          }
                          timer.expires_after(5ms);
                          co_await timer.async_wait(net::use_awaitable);
                          tx.reset();
                      });

    ASSERT_EQ(std::future_status::ready, seen.wait_for(LONG_WAIT));
    // get() rethrows any exception the sending coroutine ended with.
    sent.get();
    auto const values = seen.get();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(3, values.back());
    EXPECT_TRUE(std::ranges::is_sorted(values));
    // Joins the worker so no coroutine still touches rx or tx when they are destroyed.
    pool.join();
}

TEST(LatestChannelTest, ClosingWakesAWaitingCoroutine)
{
    auto pool = net::thread_pool { 2 };
    auto tx = std::optional<LatestSender<int>> { std::in_place, 0 };
    auto rx = tx->subscribe();
    auto waiting =
        spawn(pool, [&]() -> net::awaitable<WaitResult> { co_return co_await rx.async_wait_changed(); });
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(NO_CHANGE_WAIT));

    tx.reset();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(LONG_WAIT));
    EXPECT_EQ(WaitResult::Closed, waiting.get());
    pool.join();
}

TEST(LatestChannelTest, CancelledCoroutineWaitLeavesTheReceiverUsable)
{
    auto pool = net::thread_pool { 2 };
    auto tx = LatestSender<int> { 0 };
    auto rx = tx.subscribe();
    auto first = spawn(pool,
                       [&]() -> net::awaitable<bool>
                       {
                           auto timer = net::steady_timer { co_await net::this_coro::executor, 10ms };
                           auto const outcome =
                               co_await (rx.async_wait_changed() || timer.async_wait(net::use_awaitable));
                           co_return outcome.index() == 1;
                       });
    ASSERT_EQ(std::future_status::ready, first.wait_for(LONG_WAIT));
    EXPECT_TRUE(first.get());

    auto second =
        spawn(pool, [&]() -> net::awaitable<WaitResult> { co_return co_await rx.async_wait_changed(); });
    // The second wait must still be pending and then be woken by send(1), which checks that the
    // cancelled wait did not break the receiver.
    ASSERT_EQ(std::future_status::timeout, second.wait_for(NO_CHANGE_WAIT));
    tx.send(1);
    ASSERT_EQ(std::future_status::ready, second.wait_for(LONG_WAIT));
    EXPECT_EQ(WaitResult::Changed, second.get());
    pool.join();
}

TEST(LatestChannelTest, ManyWritersAndReadersAgreeOnTheLastValue)
{
    // 4 writers × 2000 sends gives the final value 8000 that every reader must end on.
    constexpr auto WRITERS = 4;
    constexpr auto PER_WRITER = 2000;
    constexpr auto THREAD_READERS = 3;
    constexpr auto COROUTINE_READERS = 6;

    auto tx = std::optional<LatestSender<int>> { std::in_place, 0 };
    auto counter = std::atomic<int> { 0 };
    // The counter is drawn and sent under one lock, so the channel always receives a strictly
    // growing value and send_if_changed never sees an equal one.
    auto send_mutex = std::mutex {};

    // Each reader checks that values only grow and ends at the close with the last value.
    auto readers = std::vector<std::future<int>> {};
    for (auto i = 0; i < THREAD_READERS; ++i)
    {
        readers.push_back(std::async(std::launch::async,
                                     [rx = tx->subscribe()]() mutable
                                     {
                                         auto last = 0;
                                         while (rx.wait_changed() == WaitResult::Changed)
                                         {
                                             auto const value = rx.current();
                                             // Coalescing may skip values, but a reader must never
                                             // see one go backwards.
                                             EXPECT_GE(value, last);
                                             last = value;
                                         }
                                         return last;
                                     }));
    }
    auto pool = net::thread_pool { 4 };
    for (auto i = 0; i < COROUTINE_READERS; ++i)
    {
        readers.push_back(spawn(pool,
                                [rx = tx->subscribe()]() mutable -> net::awaitable<int>
                                {
                                    auto last = 0;
                                    while (co_await rx.async_wait_changed() == WaitResult::Changed)
                                    {
                                        auto const value = rx.current();
                                        EXPECT_GE(value, last);
                                        last = value;
                                    }
                                    co_return last;
                                }));
    }
    auto writers = std::vector<std::thread> {};
    for (auto w = 0; w < WRITERS; ++w)
    {
        writers.emplace_back(
            [&]
            {
                for (auto i = 0; i < PER_WRITER; ++i)
                {
                    // Draw and send under one lock so that the channel sees a growing sequence.
                    auto const lock = std::lock_guard { send_mutex };
                    tx->send_if_changed(++counter);
                }
            });
    }
    for (auto& w : writers)
    {
        w.join();
    }
    // Closing only after all writers have joined means each reader sees the unseen 8000 as Changed
    // before Closed, as the close-ordering test shows.
    tx.reset();
    for (auto& r : readers)
    {
        ASSERT_EQ(std::future_status::ready, r.wait_for(LONG_WAIT));
        EXPECT_EQ(WRITERS * PER_WRITER, r.get());
    }
    pool.join();
}

TEST(BroadcastChannelTest, WithoutReceiversEventsAreDropped)
{
    auto tx = BroadcastSender<int> { 4 };
    // send returns the number of receivers it reached; with none the event is dropped and not kept
    // for a later subscriber.
    EXPECT_EQ(0U, tx.send(1));
    auto rx = tx.subscribe();
    EXPECT_EQ(RecvStatus::Empty, rx.try_recv().status);
    EXPECT_EQ(1U, tx.send(2));
    EXPECT_EQ(2, rx.try_recv().value);
}

TEST(BroadcastChannelTest, EveryReceiverGetsEveryLaterEventInOrder)
{
    // Capacity 64 is larger than the three sends, so no receiver lags here; late subscribes after
    // "a" and so never gets it.
    auto tx = BroadcastSender<std::string> { 64 };
    auto early = tx.subscribe();
    tx.send("a");
    auto late = tx.subscribe();
    EXPECT_EQ(2U, tx.send("b"));
    tx.send("c");

    auto drain = [](BroadcastReceiver<std::string>& rx)
    {
        auto out = std::vector<std::string> {};
        // Draining stops at the first status other than Value, here Empty.
        for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv())
        {
            out.push_back(*r.value);
        }
        return out;
    };
    EXPECT_EQ((std::vector<std::string> { "a", "b", "c" }), drain(early));
    EXPECT_EQ((std::vector<std::string> { "b", "c" }), drain(late));
}

TEST(BroadcastChannelTest, LaggingReceiverIsToldHowManyItMissed)
{
    struct Case
    {
        std::string name;
        int sent;
        std::uint64_t missed; // 0: no lag report
    };
    // Worked numbers with capacity 64: 64 sends fit and give no lag report; 65 overwrite event 1,
    // so Lagged reports 1 missed and receiving resumes at 2; 130 sends leave events 67 to 130, so
    // 130 − 64 = 66 missed.
    auto const cases = std::vector<Case> {
        { "exactly the capacity", 64, 0 },
        { "one more than the capacity", 65, 1 },
        { "twice the capacity and two", 130, 66 },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto tx = BroadcastSender<int> { 64 };
        auto rx = tx.subscribe();
        for (auto i = 1; i <= c.sent; ++i)
        {
            tx.send(i);
        }
        auto first = rx.try_recv();
        if (c.missed != 0)
        {
            ASSERT_EQ(RecvStatus::Lagged, first.status);
            EXPECT_EQ(c.missed, first.missed);
            first = rx.try_recv();
        }
        // Goes on with the oldest event still held, then every later one.
        auto expected = static_cast<int>(c.missed) + 1;
        for (auto r = first; r.status == RecvStatus::Value; r = rx.try_recv())
        {
            EXPECT_EQ(expected, *r.value);
            ++expected;
        }
        // After the loop, expected is one past the last value received, so sent + 1 proves every
        // held event up to the last arrived.
        EXPECT_EQ(c.sent + 1, expected);
    }
}

TEST(BroadcastChannelTest, OnlyTheLaggingReceiverLoses)
{
    // Capacity 2: fast reads each event at once and never lags, while slow, after three sends, has
    // lost event 1; the lag is tracked per receiver.
    auto tx = BroadcastSender<int> { 2 };
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (auto i = 1; i <= 3; ++i)
    {
        tx.send(i);
        EXPECT_EQ(i, fast.try_recv().value);
    }
    EXPECT_EQ(RecvStatus::Lagged, slow.try_recv().status);
    EXPECT_EQ(2, slow.try_recv().value);
    EXPECT_EQ(3, slow.try_recv().value);
    EXPECT_EQ(RecvStatus::Empty, slow.try_recv().status);
}

TEST(BroadcastChannelTest, HeldEventsArriveBeforeTheClose)
{
    auto tx = std::optional<BroadcastSender<int>> { std::in_place, 8 };
    auto rx = tx->subscribe();
    tx->send(1);
    tx->send(2);
    tx.reset();

    // Events sent before the close arrive first, then Closed; recv after the close returns instead
    // of blocking.
    EXPECT_EQ(1, rx.recv().value);
    EXPECT_EQ(2, rx.recv().value);
    EXPECT_EQ(RecvStatus::Closed, rx.recv().status);
    EXPECT_EQ(RecvStatus::Closed, rx.try_recv().status);
}

TEST(BroadcastChannelTest, ClosingWakesABlockedThread)
{
    auto tx = std::optional<BroadcastSender<int>> { std::in_place, 8 };
    auto rx = tx->subscribe();
    auto waiting = std::async(std::launch::async, [&rx] { return rx.recv().status; });
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(NO_CHANGE_WAIT));

    tx.reset();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(LONG_WAIT));
    EXPECT_EQ(RecvStatus::Closed, waiting.get());
}

TEST(BroadcastChannelTest, ClosingWakesAWaitingCoroutine)
{
    auto pool = net::thread_pool { 2 };
    auto tx = std::optional<BroadcastSender<int>> { std::in_place, 8 };
    auto rx = tx->subscribe();
    auto waiting =
        spawn(pool, [&]() -> net::awaitable<RecvStatus> { co_return (co_await rx.async_recv()).status; });
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(NO_CHANGE_WAIT));

    tx.reset();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(LONG_WAIT));
    EXPECT_EQ(RecvStatus::Closed, waiting.get());
    pool.join();
}

TEST(BroadcastChannelTest, TimedReceiveGivesUp)
{
    auto tx = BroadcastSender<int> { 8 };
    auto rx = tx.subscribe();
    // recv_for returns TimedOut when nothing arrives within the limit, and the value once one is
    // sent.
    EXPECT_EQ(RecvStatus::TimedOut, rx.recv_for(NO_CHANGE_WAIT).status);
    tx.send(4);
    EXPECT_EQ(4, rx.recv_for(NO_CHANGE_WAIT).value);
}

TEST(BroadcastChannelTest, ReceiverCountFollowsTheReceivers)
{
    auto tx = BroadcastSender<int> { 8 };
    {
        auto a = tx.subscribe();
        auto b = std::move(a);
        EXPECT_EQ(1U, tx.receiver_count());
        EXPECT_EQ(RecvStatus::Closed, a.try_recv().status); // a moved-from receiver has no channel
        tx.send(1);
        EXPECT_EQ(1, b.try_recv().value);
    }
    EXPECT_EQ(0U, tx.receiver_count());
    // After both receivers are gone a send reaches nobody.
    EXPECT_EQ(0U, tx.send(2));
}

// Sender index plus a per-sender sequence number, so order can be checked per sender while the
// events of several senders interleave.
struct Tagged
{
    int sender = 0;
    int seq = 0;
};

// received plus missed must add up to every event sent; in_order stays false once any sender's
// sequence goes backwards.
struct Tally
{
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
};

// Counts what a receiver gets and checks that each sender's events come in the order sent.
struct Checker
{
    // Last sequence seen per sender, starting at -1 so that sequence 0 passes the seq > prev
    // check.
    std::vector<int> last;
    Tally tally;

    explicit Checker(int senders) : last(static_cast<std::size_t>(senders), -1) {}
    // Returns true to keep receiving on Value or Lagged and false on any other status, which ends
    // the loop at Closed. A lag only adds to missed; last is left alone, since after a gap the
    // next sequence must still be higher.
    bool take(Received<Tagged> const& r)
    {
        if (r.status == RecvStatus::Lagged)
        {
            tally.missed += r.missed;
            return true;
        }
        if (r.status != RecvStatus::Value)
        {
            return false;
        }
        auto& prev = last[static_cast<std::size_t>(r.value->sender)];
        // The && keeps in_order false for good after the first out-of-order event.
        tally.in_order = tally.in_order && r.value->seq > prev;
        prev = r.value->seq;
        ++tally.received;
        return true;
    }
};

TEST(BroadcastChannelTest, ConcurrentSendersAndReceiversAccountForEveryEvent)
{
    constexpr auto SENDERS = 4;
    constexpr auto PER_SENDER = 3000;
    constexpr auto THREAD_RECEIVERS = 3;
    constexpr auto COROUTINE_RECEIVERS = 6;

    // Capacity 64 against 4 × 3000 events means receivers can lag, so the check is received +
    // missed = 12000 rather than received alone.
    auto tx = std::optional<BroadcastSender<Tagged>> { std::in_place, 64 };
    auto results = std::vector<std::future<Tally>> {};
    for (auto i = 0; i < THREAD_RECEIVERS; ++i)
    {
        results.push_back(std::async(std::launch::async,
                                     [rx = tx->subscribe()]() mutable
                                     {
                                         auto checker = Checker { SENDERS };
                                         while (checker.take(rx.recv()))
                                         {
                                         }
                                         return checker.tally;
                                     }));
    }
    auto pool = net::thread_pool { 4 };
    for (auto i = 0; i < COROUTINE_RECEIVERS; ++i)
    {
        results.push_back(spawn(pool,
                                [rx = tx->subscribe()]() mutable -> net::awaitable<Tally>
                                {
                                    auto checker = Checker { SENDERS };
                                    while (checker.take(co_await rx.async_recv()))
                                    {
                                    }
                                    co_return checker.tally;
                                }));
    }
    auto senders = std::vector<std::thread> {};
    for (auto s = 0; s < SENDERS; ++s)
    {
        senders.emplace_back(
            [&tx, s]
            {
                for (auto i = 0; i < PER_SENDER; ++i)
                {
                    // All 9 receivers are subscribed before any sender starts and stay alive until
                    // Closed, so each send reports 9.
                    EXPECT_EQ(static_cast<std::size_t>(THREAD_RECEIVERS + COROUTINE_RECEIVERS),
                              tx->send(Tagged { s, i }));
                }
            });
    }
    for (auto& s : senders)
    {
        s.join();
    }
    // Closing after the joins lets every receiver drain what it holds, then get Closed, at which
    // point take() returns false.
    tx.reset();
    for (auto& r : results)
    {
        ASSERT_EQ(std::future_status::ready, r.wait_for(LONG_WAIT));
        auto const tally = r.get();
        EXPECT_TRUE(tally.in_order);
        EXPECT_EQ(static_cast<std::uint64_t>(SENDERS * PER_SENDER), tally.received + tally.missed);
    }
    pool.join();
}

} // namespace
} // namespace tessaron
