// Many host threads on shared sessions: creation, login, commands, received text and teardown at
// once, sessions destroyed under other threads' feet, a script thread notifying sessions that are
// going away, and the library stopped and restarted while calls run. Every answer must be one a
// host is told to expect, and the library must be sound afterwards.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

// Quiet versions of the session functions (no record per call: thousands of calls), teardown
// counters, and a thread that keeps notifying the newest identities, live or destroyed.
const char kBusyScript[] = R"PY(
import threading, time

observed = []
counts = {'created': 0, 'destroyed': 0, 'twice': 0}
_stop = threading.Event()

def GetProtocolObject(O, protocol, login, route):
    O.append(Session(protocol, login, route))
    counts['created'] += 1
    return 0

def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    observed.append(handle)
    return 0

def Login(S):
    return 0

def SendRawCmd(S, command):
    for text in eval(command):
        ZYProtocol.notify(S[0].handle, 2, text)
    return 0

def SendCmd(O, S, command, *rest):
    if command == b'counts':
        O.append('%(created)d %(destroyed)d %(twice)d' % counts)
    else:
        O.append(b'answer:' + command)
    return 0

def Destroy(S):
    S[0].destroyed = getattr(S[0], 'destroyed', 0) + 1
    counts['destroyed'] += 1
    if S[0].destroyed > 1:
        counts['twice'] += 1
    return 0

def _notifier():
    answers = set()
    for _ in range(100000):
        if _stop.is_set():
            break
        for h in observed[-16:]:
            answers.add(ZYProtocol.notify(h, 2, b'tick'))
        time.sleep(0.0002)
    record('notifier', sorted(answers))

_thread = threading.Thread(target=_notifier)
_thread.start()

def destorySingletone():
    _stop.set()
    _thread.join()
    record('counts', counts['twice'])
    return 0
)PY";

constexpr int kWorkers = 6;
constexpr int kKillers = 2;
constexpr int kSlots = 16;


class Concurrency : public LibraryHost {
protected:
    void TearDown() override {
        // The script thread must end before the library goes away.
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }
    void start() {
        writeScript(std::string(kSessionScript) + kBusyScript);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    ProtocolSession* open(const char* protocol) {
        return lib.GetProtocolObject(protocol, "host", "22", "user", "secret", nullptr, nullptr, -1, nullptr, 0,
                                     nullptr, false);
    }

    // Odd while the library is stopped by the test: a call that starts and ends within one odd
    // value must see the stopped library.
    std::atomic<unsigned> stateChanges_{0};
    std::atomic<ProtocolSession*> slots_[kSlots] = {};
    std::atomic<int> progress_{0};
    std::atomic<int> workersLeft_{0};
    std::atomic<int> created_{0};
    Findings findings_;

    bool stoppedThroughout(unsigned before) const { return (before & 1) && stateChanges_.load() == before; }

    void checkCode(const char* what) {
        findings_.expectIn<int>(lib.GetLibLastError(),
                                {LIBERR_NONE, LIBERR_NOT_INITIALIZED, LIBERR_NOT_LOGGED_IN, LIBERR_BAD_HANDLE,
                                 LIBERR_SCRIPT_FAILED},
                                what);
    }

    void checkReceived(CmdResult* r) {
        if (!r) return;
        if (r->length < 1 || r->length > 65536 || r->text[r->length] != '\0') {
            findings_.add("received block of length " + std::to_string(r->length));
        } else {
            for (int i = 0; i < r->length; ++i)
                if (!std::strchr("xtick0123456789-;", r->text[i]) || r->text[i] == '\0') {
                    findings_.add("received a byte that nobody sent");
                    break;
                }
        }
        lib.DelelteCmdResult(r);
    }

    // Text taken from a session that only its own payload reaches, besides the script thread's
    // ticks and the seven x's of a shared call on it: another thread may have taken part of it,
    // but never between the bytes of one notification.
    void checkOwnReceived(CmdResult* r, const std::string& payload) {
        if (!r) return;
        std::string text(r->text, static_cast<size_t>(r->length));
        lib.DelelteCmdResult(r);
        for (const std::string other : {"tick", "xxxxxxx"})
            for (size_t at; (at = text.find(other)) != std::string::npos;) text.erase(at, other.size());
        for (size_t at = 0; at < text.size(); at += payload.size())
            if (text.compare(at, payload.size(), payload) != 0) {
                findings_.add("a session received another session's text: " + text.substr(at, 40));
                return;
            }
    }

    void checkCommand(CmdResult* r, const std::string& command) {
        if (r && take(r) != "answer:" + command) findings_.add("SendCmd answered another command than " + command);
    }

    // One of the shared calls on a session that may belong to another thread or be destroyed.
    void useShared(ProtocolSession* s, std::minstd_rand& random, const std::string& tag) {
        const unsigned before = stateChanges_.load();
        switch (random() % 4) {
            case 0: {
                const int login = lib.Login(s);
                findings_.expectIn(login, {0, 1, 2, 5, 6}, "Login (shared)");
                if (stoppedThroughout(before) && login != 5)
                    findings_.add("Login on a stopped library gave " + std::to_string(login));
                break;
            }
            case 1: {
                CmdResult* r = lib.SendCmd(s, tag.c_str(), 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
                if (stoppedThroughout(before) && r) findings_.add("SendCmd on a stopped library gave a result");
                checkCommand(r, tag);
                break;
            }
            case 2: {
                const int raw = lib.SendRawCmd(s, "[b'x' * 7]");
                findings_.expectIn(raw, {0, 1, 2, 3, 4, 5}, "SendRawCmd (shared)");
                if (stoppedThroughout(before) && raw != 2)
                    findings_.add("SendRawCmd on a stopped library gave " + std::to_string(raw));
                break;
            }
            default: {
                CmdResult* r = lib.RecvCmdMsg(s);
                if (stoppedThroughout(before) && r) findings_.add("RecvCmdMsg on a stopped library gave a result");
                checkReceived(r);
            }
        }
        checkCode("a shared call");
    }

    void worker(int id, int iterations) {
        std::minstd_rand random(static_cast<unsigned>(id * 7919 + 1));
        for (int i = 0; i < iterations; ++i, ++progress_) {
            const std::string tag = "c" + std::to_string(id) + "-" + std::to_string(i);
            const unsigned before = stateChanges_.load();
            ProtocolSession* own = open(i % 2 ? "telnet" : "ssh");
            checkCode("GetProtocolObject");
            if (stoppedThroughout(before) && own) findings_.add("GetProtocolObject on a stopped library gave a handle");
            if (own) ++created_;
            if (own) slots_[random() % kSlots].store(own);

            findings_.expectIn(lib.Login(own), {0, 1, 2, 5, 6}, "Login");
            checkCode("Login");
            checkCommand(lib.SendCmd(own, tag.c_str(), 1, 2, nullptr, 0, nullptr, 0.5f, nullptr, 0), tag);
            checkCode("SendCmd");
            // Each session gets its own payload: text that reached another session shows.
            const std::string payload = tag + ";";
            findings_.expectIn(lib.SendRawCmd(own, ("[b'" + payload + "' * 3, b'" + payload + "' * 4000]").c_str()),
                               {0, 1, 2, 3, 4, 5}, "SendRawCmd");
            checkCode("SendRawCmd");
            checkOwnReceived(lib.RecvCmdMsg(own), payload);
            checkCode("RecvCmdMsg");
            if (ProtocolSession* shared = slots_[random() % kSlots].load()) useShared(shared, random, tag);
            lib.Destory(own);
            checkCode("Destory");
        }
        --workersLeft_;
    }

    // Destroys sessions that their owners are still using; now and then the same one twice.
    void killer(int id, int rounds) {
        std::minstd_rand random(static_cast<unsigned>(id * 104729 + 3));
        for (int i = 0; i < rounds && workersLeft_.load() > 0; ++i) {
            std::atomic<ProtocolSession*>& slot = slots_[random() % kSlots];
            ProtocolSession* victim = random() % 3 ? slot.exchange(nullptr) : slot.load();
            if (victim) {
                lib.Destory(victim);
                checkCode("Destory (other thread)");
            }
            std::this_thread::yield();
        }
    }

    // Runs the workers and the killers; `whileRunning` runs on this thread meanwhile.
    void runAll(int iterations, const std::function<void()>& whileRunning) {
        workersLeft_ = kWorkers;
        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w) threads.emplace_back([this, w, iterations] { worker(w, iterations); });
        for (int k = 0; k < kKillers; ++k) threads.emplace_back([this, k, iterations] { killer(k, iterations * 4); });
        whileRunning();
        for (std::thread& t : threads) t.join();
        for (auto& slot : slots_) slot.store(nullptr);
    }

    // Waits until the workers have done `count` iterations in all (or have all ended).
    void waitForProgress(int count) {
        while (progress_.load() < count && workersLeft_.load() > 0) std::this_thread::yield();
    }

    // A session made now works from start to end.
    void expectAFreshSessionWorks() {
        ProtocolSession* s = open("telnet");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        EXPECT_EQ(take(lib.SendCmd(s, "fresh", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0)), "answer:fresh");
        EXPECT_EQ(lib.SendRawCmd(s, "[b'xx', b'x']"), 0);
        std::string received = take(lib.RecvCmdMsg(s));
        // The script thread's notifications for this session may come in between.
        for (size_t at; (at = received.find("tick")) != std::string::npos;) received.erase(at, 4);
        EXPECT_EQ(received, "xxx");
        lib.Destory(s);
        EXPECT_EQ(lib.GetLibLastError(), 0);
    }

    // Each run's script thread heard only 0 from notify (or had nothing to notify yet).
    void expectTheScriptThreadOnlyHeardZero(int runs) {
        const auto answers = recorded("notifier");
        EXPECT_EQ(answers.size(), static_cast<size_t>(runs));
        int heardZero = 0;
        for (const auto& a : answers) {
            EXPECT_TRUE(a == std::vector<std::string>{"list=[0]"} || a == std::vector<std::string>{"list=[]"}) << a[0];
            heardZero += a == std::vector<std::string>{"list=[0]"};
        }
        EXPECT_GT(heardZero, 0);
    }

    std::vector<std::vector<std::string>> recorded(const std::string& name) {
        std::vector<std::vector<std::string>> out;
        for (const Call& c : calls())
            if (c.name == name) out.push_back(c.args);
        return out;
    }
};

}  // namespace

TEST_F(Concurrency, SharedSessionsStaySoundUnderConcurrentUseAndTeardown) {
    start();
    runAll(150, [] {});
    EXPECT_EQ(findings_.count(), 0) << findings_.report();

    // Every session was created and torn down exactly once, whoever destroyed it.
    ProtocolSession* probe = open("ssh");
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(lib.Login(probe), 0);
    EXPECT_EQ(created_.load(), kWorkers * 150);
    EXPECT_EQ(take(lib.SendCmd(probe, "counts", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0)),
              std::to_string(created_.load() + 1) + " " + std::to_string(created_.load()) + " 0");
    lib.Destory(probe);
    expectAFreshSessionWorks();

    ASSERT_NE(lib.UninitializeLib(), 0);
    expectTheScriptThreadOnlyHeardZero(1);
    EXPECT_EQ(recorded("counts"), (std::vector<std::vector<std::string>>{{"int=0"}}));
    ASSERT_EQ(lib.InitializeLib(), 0);
    expectAFreshSessionWorks();
}

TEST_F(Concurrency, StoppingAndRestartingWhileCallsRunGivesFailureValues) {
    start();
    constexpr int kIterations = 150;
    constexpr int kRestarts = 3;
    int stops = 0;
    runAll(kIterations, [&] {
        for (int round = 0; round < kRestarts; ++round) {
            waitForProgress((2 * round + 1) * kWorkers * kIterations / (2 * kRestarts + 1));
            EXPECT_NE(lib.UninitializeLib(), 0);
            ++stops;
            ++stateChanges_;
            waitForProgress((2 * round + 2) * kWorkers * kIterations / (2 * kRestarts + 1));
            ++stateChanges_;
            EXPECT_EQ(lib.InitializeLib(), 0);
        }
    });
    EXPECT_EQ(findings_.count(), 0) << findings_.report();
    expectAFreshSessionWorks();
    ASSERT_NE(lib.UninitializeLib(), 0);
    ++stops;
    ASSERT_EQ(lib.InitializeLib(), 0);
    expectAFreshSessionWorks();
    ASSERT_NE(lib.UninitializeLib(), 0);
    ++stops;

    // No session was torn down twice in any run, and the script thread only ever heard 0.
    EXPECT_EQ(recorded("counts"), std::vector<std::vector<std::string>>(stops, {"int=0"}));
    expectTheScriptThreadOnlyHeardZero(stops);
}
