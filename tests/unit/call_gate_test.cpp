// The call gate of start and stop, driven without the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/CallGate.h"

namespace zy::runtime {
namespace {

using namespace std::chrono_literals;

bool enterOnAnotherThread() {
    bool passed = false;
    std::thread([&] {
        passed = CallGate::enter();
        if (passed) CallGate::leave();
    }).join();
    return passed;
}

// Shut-down's own calls pass the gate it closed; every other thread's are refused until it opens.
TEST(CallGateTest, AClosedGateLetsOnlyTheCloserThrough) {
    ASSERT_TRUE(enterOnAnotherThread());
    CallGate::close();
    ASSERT_TRUE(CallGate::enter()) << "the closing thread's own call";
    EXPECT_FALSE(enterOnAnotherThread());
    CallGate::leave();
    EXPECT_TRUE(CallGate::idle()) << "a refused call stays counted";
    CallGate::open();
    EXPECT_TRUE(enterOnAnotherThread());
}

// The drain returns only once every call in flight has left.
TEST(CallGateTest, TheDrainWaitsForTheCallsInFlight) {
    std::atomic<bool> entered{false}, release{false}, left{false};
    std::thread call([&] {
        if (!CallGate::enter()) return;
        entered = true;
        while (!release) std::this_thread::sleep_for(1ms);
        left = true;
        CallGate::leave();
    });
    while (!entered) std::this_thread::yield();
    CallGate::close();
    EXPECT_FALSE(CallGate::idle());
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release = true;
    });
    CallGate::drain();
    EXPECT_TRUE(left.load()) << "the drain ended while a call was in flight";
    EXPECT_TRUE(CallGate::idle());
    CallGate::open();
    call.join();
    releaser.join();
}

}  // namespace
}  // namespace zy::runtime
