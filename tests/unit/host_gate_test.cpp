// The gate in front of the interpreter lock, driven without the runtime: enter/acquired/leave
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

#include "runtime/HostGate.h"

namespace zy::runtime::gate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostGateTest, AThreadAloneOwnsTheGateOnEveryCall) {
    ASSERT_TRUE(enabled());
    Pass pass;
    for (int i = 0; i < 100; ++i) {
        enter(pass);
        ASSERT_TRUE(pass.owner) << "call " << i;
        acquired(pass);
        leave(pass);
        EXPECT_FALSE(pass.owner) << "no one waits: the gate is free again";
    }
}

TEST(HostGateTest, TheSettingTurnsTheGateOff) {
    setenv("ZYPROTOCOL_HOST_GATE", "0", 1);
    EXPECT_FALSE(enabled());
    Pass pass;
    enter(pass);
    EXPECT_FALSE(pass.owner);
    acquired(pass);
    leave(pass);
}

// A call that gave the lock up (a script that sleeps or waits for another thread's call) must not
// hold the others back: the next waiter takes the gate over and the long call ends outside it.
TEST(HostGateTest, AWaiterTakesALongCallOverAndThatCallEndsOutsideTheGate) {
    Pass longCall;
    enter(longCall);
    ASSERT_TRUE(longCall.owner);
    acquired(longCall);

    std::atomic<bool> longCallEnded{false}, otherEntered{false};
    Pass other;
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

// An owner that cannot get the lock (a thread the gate does not know holds it) keeps no one
// waiting at the gate for long: they go to the lock.
TEST(HostGateTest, NoOneWaitsAtTheGateBehindAnOwnerThatCannotGetTheLock) {
    Pass stuck;
    enter(stuck);
    ASSERT_TRUE(stuck.owner);

    std::atomic<bool> released{false};
    std::thread waiter([&] {
        Pass pass;
        enter(pass);
        EXPECT_FALSE(pass.owner);
        EXPECT_FALSE(released.load()) << "the waiter waited for the owner";
        acquired(pass);
        leave(pass);
    });
    waiter.join();
    released = true;
    acquired(stuck);
    leave(stuck);
}

// An owner kept from the lock by a thread the gate does not know (a thread of the script) opens
// the gate: the others go to the lock as they would without it. Long calls taken over earlier
// must have been counted out as they ended, or the gate would take the owner's wait for theirs.
TEST(HostGateTest, AnOwnerKeptFromTheLockByTheScriptOpensTheGate) {
    for (int i = 0; i < 50; ++i) {
        Pass longCall, taker;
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
    Pass stuck;
    enter(stuck);
    ASSERT_TRUE(stuck.owner);
    Pass other;
    std::thread waiter([&] {
        enter(other);
        EXPECT_TRUE(other.throughOpenGate) << "went to the lock alone instead of through the open gate";
        acquired(other);
        leave(other);
    });
    waiter.join();
    acquired(stuck);
    leave(stuck);
}

// A child after fork has only the forking thread: those that waited in line are gone, and a new
// thread of the child must not queue behind them.
TEST(HostGateTest, AChildAfterForkStartsWithAnEmptyGate) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support new threads in the child of a multithreaded fork";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the child of a multithreaded fork can wait for ever on a lock of AddressSanitizer's own";
#endif
    // Threads that keep the gate busy, so that some wait in line when the process forks.
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            Pass pass;
            while (!stop.load()) {
                enter(pass);
                acquired(pass);
                leave(pass);
            }
        });
    const auto deadline = Clock::now() + 5s;
    while (waitingCount() == 0 && Clock::now() < deadline) std::this_thread::yield();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this thread is left: a new one takes the gate at once.
        bool owned = false;
        std::thread([&] {
            Pass pass;
            enter(pass);
            owned = pass.owner;
            acquired(pass);
            leave(pass);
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
        FAIL() << "the child hung at the gate";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zy::runtime::gate
