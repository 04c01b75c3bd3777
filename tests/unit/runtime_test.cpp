// The embedded runtime on its own: per-thread interpreter access and shut-down, with the runtime
// linked into the test program.
#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/LibraryState.h"
#include "runtime/ScriptLock.h"
#include "runtime/ThreadStates.h"
#include "platform/DebugOutput.h"
#include "platform/ModuleLocation.h"

using zy::runtime::LibraryState;
using zy::runtime::PyRef;
using zy::runtime::ScriptLock;
namespace threads = zy::runtime::threads;

namespace {

const std::string kEnter(43, '>');
const std::string kLeave(43, '<');

class EmbeddedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyhost.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        std::ofstream(folder_ + "/ZYProtocolInterface.py") << "counter = 0\n";
        zy::platform::setLibraryFile(folder_ + "/ZYProtocol.so");
        setenv("ZYPROTOCOL_DEBUG_OUTPUT", (folder_ + "/debug.log").c_str(), 1);
        zy::platform::openDebugSink();
        // The leak checker sees the runtime's objects only when they live on the malloc heap.
        setenv("PYTHONMALLOC", "malloc", 1);
        ASSERT_EQ(LibraryState::instance().initialize(), 0);
        truncateLines();
    }
    void TearDown() override {
        LibraryState::instance().uninitialize();
        zy::platform::closeDebugSink();
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    std::vector<std::string> lines() const {
        std::ifstream in(folder_ + "/debug.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void truncateLines() const { std::ofstream(folder_ + "/debug.log", std::ios::trunc); }
    long counter() {
        ScriptLock lock;
        PyRef value = PyRef::steal(PyObject_GetAttrString(lock.environment()->scriptModule(), "counter"));
        return PyLong_AsLong(value.get());
    }

    std::string folder_;
};

void bumpCounter() {
    PyObject* module = LibraryState::environment()->scriptModule();
    PyRef value = PyRef::steal(PyObject_GetAttrString(module, "counter"));
    PyRef next = PyRef::steal(PyLong_FromLong(PyLong_AsLong(value.get()) + 1));
    PyObject_SetAttrString(module, "counter", next.get());
}

}  // namespace

TEST_F(EmbeddedRuntime, ThreadsTakeTheInterpreterInTurnWithTheirOwnStates) {
    constexpr int kThreads = 6, kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrongState{0};
    std::vector<PyThreadState*> states(kThreads, nullptr);
    std::atomic<int> running{kThreads};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ScriptLock lock;
                // The state that is current is this thread's own, so code that asks the runtime
                // for the thread's state (extension modules, callbacks) finds it.
                if (!PyGILState_Check()) ++wrongState;
                PyGILState_STATE g = PyGILState_Ensure();
                {
                    ScriptLock nested;
                    bumpCounter();
                }
                PyGILState_Release(g);
                if (i == 0) states[t] = PyThreadState_Get();
                else if (states[t] != PyThreadState_Get()) ++wrongState;
                // Let the others in while holding nothing of ours.
                Py_BEGIN_ALLOW_THREADS
                Py_END_ALLOW_THREADS
            }
            // Every thread is still alive when the states are counted.
            --running;
            while (running.load() > 0) std::this_thread::yield();
            if (threads::entryCount() != size_t(kThreads + 1)) ++wrongState;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrongState.load(), 0);
    EXPECT_EQ(counter(), kThreads * kRounds);
    EXPECT_EQ(std::set<PyThreadState*>(states.begin(), states.end()).size(), size_t(kThreads));
}

TEST_F(EmbeddedRuntime, NestedAcquisitionWritesOneLinePairAndReleasesAtTheEnd) {
    {
        ScriptLock outer;
        {
            ScriptLock inner;
            ScriptLock innermost;
            bumpCounter();
        }
        EXPECT_TRUE(PyGILState_Check());
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{kEnter, kLeave}));
    // Released for real: another thread gets in.
    std::thread([] {
        ScriptLock lock;
        bumpCounter();
    }).join();
    EXPECT_EQ(counter(), 2);
}

TEST_F(EmbeddedRuntime, NestedAcquisitionTakesBackALockTheRuntimeGaveUp) {
    // What ctypes.CDLL does around a foreign call that calls the library back.
    ScriptLock outer;
    ASSERT_TRUE(outer.held());
    PyThreadState* saved = PyEval_SaveThread();
    {
        ScriptLock nested;
        ASSERT_TRUE(nested.held());
        EXPECT_TRUE(PyGILState_Check());
        bumpCounter();
        // Another thread cannot get in while the nested acquisition holds the lock.
        std::atomic<bool> entered{false};
        std::thread other([&] {
            ScriptLock lock;
            entered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered.load());
        Py_BEGIN_ALLOW_THREADS
        other.join();
        Py_END_ALLOW_THREADS
        EXPECT_TRUE(entered.load());
    }
    // Given up again, as the foreign call's caller expects.
    EXPECT_FALSE(PyGILState_Check());
    PyEval_RestoreThread(saved);
    bumpCounter();
}

TEST_F(EmbeddedRuntime, StartingThreadReusesItsOwnState) {
    PyThreadState* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        ScriptLock lock;
        if (!first) first = PyThreadState_Get();
        EXPECT_EQ(PyThreadState_Get(), first);
        bumpCounter();
    }
    EXPECT_EQ(threads::entryCount(), 1u);
}

TEST_F(EmbeddedRuntime, StatesOfEndedThreadsAreReclaimedByTheNextRelease) {
    // A host that starts a thread per job: the states never pile up, and a new thread (which may
    // get a dead one's id) never inherits a dead thread's state (PyGILState_Ensure on it would
    // deadlock).
    for (int round = 0; round < 50; ++round) {
        std::thread([] {
            ScriptLock lock;
            PyGILState_STATE g = PyGILState_Ensure();
            bumpCounter();
            PyGILState_Release(g);
        }).join();
        EXPECT_LE(threads::entryCount(), 3u) << round;
    }
    { ScriptLock lock; }  // reclaims the last round's thread
    truncateLines();
    std::thread([] { ScriptLock lock; }).join();
    EXPECT_EQ(threads::entryCount(), 2u);
    { ScriptLock lock; }
    EXPECT_EQ(threads::entryCount(), 1u);
    EXPECT_EQ(lines(), (std::vector<std::string>{kEnter, kLeave, kEnter, "unIntializePyton PyThreadState_Clear",
                                                 "unIntializePyton PyThreadState_Delete", kLeave}));
    EXPECT_EQ(counter(), 50);
}

TEST_F(EmbeddedRuntime, ShutDownEndsTheStatesOfEndedThreadsAndKeepsTheRuntime) {
    // Three threads call; two end after all three gave the interpreter back, so that no later
    // release has reclaimed them yet. The third is still alive at shut-down: its state stays.
    std::atomic<int> released{0};
    std::atomic<bool> stop{false};
    auto caller = [&](bool lingers) {
        { ScriptLock lock; }
        ++released;
        while (released.load() < 3 || (lingers && !stop.load())) std::this_thread::yield();
    };
    std::thread alive(caller, true);
    std::thread first(caller, false), second(caller, false);
    first.join();
    second.join();
    truncateLines();
    ASSERT_TRUE(LibraryState::instance().uninitialize().released);
    const std::vector<std::string> expected = {
        "ZYPythonEnviroment::unIntializePyton start",
        kEnter,
        "unIntializePyton::ReleaseSingletone m_pPytonLib",
        "unIntializePyton::delete m_pBuildLib",
        "unIntializePyton PyThreadState_Clear",
        "unIntializePyton PyThreadState_Delete",
        "unIntializePyton PyThreadState_Clear",
        "unIntializePyton PyThreadState_Delete",
        kLeave,
    };
    EXPECT_EQ(lines(), expected);
    EXPECT_TRUE(Py_IsInitialized());
    EXPECT_EQ(threads::entryCount(), 2u);
    stop = true;
    alive.join();
    // The next start runs in the same runtime.
    ASSERT_EQ(LibraryState::instance().initialize(), 0);
    EXPECT_EQ(counter(), 0);
}
