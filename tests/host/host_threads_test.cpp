// Host threads calling at once, through the queue in front of the interpreter lock and without it:
// calls that depend on each other, a thread of the script that keeps the lock busy, and many
// quick calls, each answered for its own session.
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

const char kThreadsScript[] = R"PY(
import threading

_signal = threading.Event()
_spinning = threading.Event()
_spinner = None

def SendCmd(O, S, command, *rest):
    if command == b'wait-for-signal':
        # Gives the lock up while it waits: another host thread's call must get in meanwhile.
        O.append(b'signalled' if _signal.wait(10) else b'timed out')
    elif command == b'signal':
        _signal.set()
        O.append(b'ok')
    elif command == b'spin':
        global _spinner
        _spinning.set()
        def body():
            n = 0
            while _spinning.is_set():
                n += 1
        _spinner = threading.Thread(target=body)
        _spinner.start()
        O.append(b'ok')
    elif command == b'stop-spinning':
        _spinning.clear()
        _spinner.join()
        O.append(b'ok')
    else:
        O.append(b'answer:' + command)
    return 0
)PY";

struct LockQueueSetting {
    const char* name;
    const char* setting;  // ZYPROTOCOL_HOST_GATE, or null for the default
};
void PrintTo(const LockQueueSetting& setting, std::ostream* out) { *out << setting.name; }

class HostThreads : public LibraryHost, public ::testing::WithParamInterface<LockQueueSetting> {
protected:
    void SetUp() override {
        if (GetParam().setting) setenv("ZYPROTOCOL_HOST_GATE", GetParam().setting, 1);
        LibraryHost::SetUp();
        writeScript(std::string(kSessionScript) + kThreadsScript);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    void TearDown() override {
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
        unsetenv("ZYPROTOCOL_HOST_GATE");
    }
    ProtocolSession* openLoggedIn() {
        ProtocolSession* s = lib.GetProtocolObject("ssh", "host", "22", "user", "secret", nullptr, nullptr, -1,
                                                   nullptr, 0, nullptr, false);
        EXPECT_NE(s, nullptr);
        if (s) {
            EXPECT_EQ(lib.Login(s), 0);
        }
        return s;
    }
    std::string send(ProtocolSession* s, const std::string& command) {
        return take(lib.SendCmd(s, command.c_str(), 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
    }
};

// A call that waits for another thread's call must not keep that call out: a queue held across
// the waiting call would hold the signal back until the wait gave up.
TEST_P(HostThreads, ACallThatWaitsForAnotherThreadsCallIsNotHeldBack) {
    ProtocolSession* waiting = openLoggedIn();
    ProtocolSession* signalling = openLoggedIn();
    std::string waited;
    std::thread waiter([&] { waited = send(waiting, "wait-for-signal"); });
    std::thread others[4];
    for (auto& t : others)
        t = std::thread([&] {
            ProtocolSession* s = openLoggedIn();
            for (int i = 0; i < 200; ++i) EXPECT_EQ(send(s, "x"), "answer:x");
            lib.Destory(s);
        });
    EXPECT_EQ(send(signalling, "signal"), "ok");
    waiter.join();
    for (auto& t : others) t.join();
    EXPECT_EQ(waited, "signalled");
}

// Host calls keep being answered while a thread of the script computes without pause (it
// holds the lock but for the runtime's switches).
TEST_P(HostThreads, CallsAreAnsweredWhileAThreadOfTheScriptKeepsTheLockBusy) {
    ProtocolSession* control = openLoggedIn();
    ASSERT_EQ(send(control, "spin"), "ok");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            ProtocolSession* s = openLoggedIn();
            const std::string command = "t" + std::to_string(t);
            for (int i = 0; i < 20; ++i)
                if (send(s, command) != "answer:" + command) ++wrong;
            lib.Destory(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(send(control, "stop-spinning"), "ok");
    EXPECT_EQ(wrong.load(), 0);
}

// Many quick calls from many threads: each answer belongs to its own call, and the library is
// sound afterwards.
TEST_P(HostThreads, ManyThreadsOfQuickCallsEachGetTheirOwnAnswers) {
    constexpr int kThreads = 12;
    constexpr int kCalls = 3000;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0}, answered{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ProtocolSession* s = openLoggedIn();
            for (int i = 0; i < kCalls; ++i) {
                const std::string command = std::to_string(t) + "/" + std::to_string(i);
                if (send(s, command) == "answer:" + command)
                    ++answered;
                else
                    ++wrong;
            }
            lib.Destory(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kThreads * kCalls);
    ASSERT_NE(lib.UninitializeLib(), 0);
    ASSERT_EQ(lib.InitializeLib(), 0);
    ProtocolSession* s = openLoggedIn();
    EXPECT_EQ(send(s, "after"), "answer:after");
}

INSTANTIATE_TEST_SUITE_P(LockQueue, HostThreads,
                         ::testing::Values(LockQueueSetting{"On", nullptr}, LockQueueSetting{"Off", "0"}),
                         [](const ::testing::TestParamInfo<LockQueueSetting>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
