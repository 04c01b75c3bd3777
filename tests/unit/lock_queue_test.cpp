// The queue in front of the interpreter lock, driven without the runtime: enter/acquired/leave
// stand for taking the lock, holding it and giving it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/LockQueue.h"

namespace zy::runtime::lock_queue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LockQueueTest, AThreadAloneOwnsTheQueueOnEveryCall) {
    ASSERT_TRUE(enabled());
    Place place;
    for (int i = 0; i < 100; ++i) {
        enter(place);
        ASSERT_TRUE(place.owner) << "call " << i;
        acquired(place);
        leave(place);
        EXPECT_FALSE(place.owner) << "no one waits: the queue is free again";
    }
}

TEST(LockQueueTest, TheSettingTurnsTheQueueOff) {
    setenv("ZYPROTOCOL_HOST_GATE", "0", 1);
    EXPECT_FALSE(enabled());
    Place place;
    enter(place);
    EXPECT_FALSE(place.owner);
    acquired(place);
    leave(place);
}

// A call that gave the lock up (a script that sleeps or waits for another thread's call) must not
// hold the others back: the next waiter takes the queue over and the long call ends outside it.
TEST(LockQueueTest, AWaiterTakesALongCallOverAndThatCallEndsOutsideTheQueue) {
    Place longCall;
    enter(longCall);
    ASSERT_TRUE(longCall.owner);
    acquired(longCall);

    std::atomic<bool> longCallEnded{false}, otherEntered{false};
    Place other;
    std::thread waiter([&] {
        enter(other);
        otherEntered = true;
        EXPECT_FALSE(longCallEnded.load()) << "the waiter waited for the long call to end";
        acquired(other);
        leave(other);
    });
    const auto deadline = Clock::now() + 5s;
    while (!otherEntered && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    longCallEnded = true;
    waiter.join();
    leave(longCall);
    EXPECT_TRUE(otherEntered.load());
    EXPECT_FALSE(longCall.owner);
    EXPECT_TRUE(longCall.goFirst) << "a thread whose call ran long goes first with its next";
}

// An owner that cannot get the lock (a thread the queue does not know holds it) keeps no one
// waiting in the queue for long: they go to the lock.
TEST(LockQueueTest, NoOneWaitsInTheQueueBehindAnOwnerThatCannotGetTheLock) {
    Place stuck;
    enter(stuck);
    ASSERT_TRUE(stuck.owner);

    std::atomic<bool> released{false};
    std::thread waiter([&] {
        Place place;
        enter(place);
        EXPECT_FALSE(place.owner);
        EXPECT_FALSE(released.load()) << "the waiter waited for the owner";
        acquired(place);
        leave(place);
    });
    waiter.join();
    released = true;
    acquired(stuck);
    leave(stuck);
}

// An owner kept from the lock by a thread the queue does not know (a thread of the script) opens
// the queue: the others go to the lock as they would without it. Long calls taken over earlier
// must have been counted out as they ended, or the queue would take the owner's wait for theirs.
TEST(LockQueueTest, AnOwnerKeptFromTheLockByTheScriptOpensTheQueue) {
    for (int i = 0; i < 50; ++i) {
        Place longCall, taker;
        enter(longCall);
        acquired(longCall);
        std::thread([&] {
            enter(taker);
            acquired(taker);
            leave(taker);
        }).join();
        leave(longCall);
        ASSERT_TRUE(longCall.goFirst) << "round " << i << ": the long call was not taken over";
    }
    Place stuck;
    enter(stuck);
    ASSERT_TRUE(stuck.owner);
    Place other;
    std::thread waiter([&] {
        enter(other);
        EXPECT_TRUE(other.throughOpenQueue) << "went to the lock alone instead of through the open queue";
        acquired(other);
        leave(other);
    });
    waiter.join();
    acquired(stuck);
    leave(stuck);
}

// A child after fork has only the forking thread: those that waited in line are gone, and a new
// thread of the child must not queue behind them.
TEST(LockQueueTest, AChildAfterForkStartsWithAnEmptyQueue) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support new threads in the child of a multithreaded fork";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the child of a multithreaded fork can wait for ever on a lock of AddressSanitizer's own";
#endif
    // Threads that keep the queue busy, so that some wait in line when the process forks.
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            Place place;
            while (!stop.load()) {
                enter(place);
                acquired(place);
                leave(place);
            }
        });
    const auto deadline = Clock::now() + 5s;
    while (waitingCount() == 0 && Clock::now() < deadline) std::this_thread::yield();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this thread is left: a new one takes the queue at once.
        bool owned = false;
        std::thread([&] {
            Place place;
            enter(place);
            owned = place.owner;
            acquired(place);
            leave(place);
        }).join();
        _exit(owned && waitingCount() == 0 ? 0 : 1);
    }
    stop = true;
    for (auto& t : callers) t.join();
    // A child stuck behind the parent's waiters (or their queue lock) would never end.
    int status = 0;
    pid_t ended = 0;
    for (const auto until = Clock::now() + 10s; ended == 0 && Clock::now() < until;) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung in the queue";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zy::runtime::lock_queue
