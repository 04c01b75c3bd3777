// The script host on its own: per-thread interpreter access and shut-down, with the runtime
// linked into the test program.
#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "host/ScriptLock.h"
#include "host/ZYPythonEnviroment.h"
#include "platform/DebugOutput.h"
#include "platform/ModuleLocation.h"

using zy::host::PyRef;
using zy::host::ScriptLock;
using zy::host::ZYPythonEnviroment;

namespace {

// The debug log gets this line when a thread's outermost ScriptLock takes the interpreter, and
// kLeave when it gives it up.
const std::string kEnter(43, '>');
const std::string kLeave(43, '<');

// Each test gets its own folder, script, debug log and environment, with the runtime started on
// the test's main thread. That thread therefore accounts for one entry in every entryCount()
// below.
class ScriptHost : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyhost.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // The script and the library file's location must be in place before initializePython(),
        // because the module that counter() reads comes from this folder.
        std::ofstream(folder_ + "/ZYProtocolInterface.py") << "counter = 0\n";
        zy::platform::setLibraryFile(folder_ + "/ZYProtocol.so");
        setenv("ZYPROTOCOL_DEBUG_OUTPUT", (folder_ + "/debug.log").c_str(), 1);
        zy::platform::openDebugSink();
        environment_ = new ZYPythonEnviroment();
        zy::host::setActiveEnvironment(environment_);
        ASSERT_TRUE(environment_->initializePython());
        // Drops what start-up wrote, so lines() returns only what the test itself causes.
        truncateLines();
    }
    void TearDown() override {
        // A test may have called shutDown() already; the pointer is null then and nothing is ended
        // twice.
        if (environment_) shutDown();
        zy::platform::closeDebugSink();
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    // The active pointer is cleared before the delete, so it never refers to a destroyed
    // environment, and unIntializePyton() still runs while it is set.
    void shutDown() {
        environment_->unIntializePyton();
        zy::host::setActiveEnvironment(nullptr);
        delete environment_;
        environment_ = nullptr;
    }
    std::vector<std::string> lines() const {
        std::ifstream in(folder_ + "/debug.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void truncateLines() const { std::ofstream(folder_ + "/debug.log", std::ios::trunc); }
    // Takes the lock itself, so it can be called while holding nothing. PyObject_GetAttrString
    // returns a new reference, which PyRef takes over and drops.
    long counter() {
        ScriptLock lock;
        PyRef value = PyRef::steal(PyObject_GetAttrString(environment_->scriptModule(), "counter"));
        return PyLong_AsLong(value.get());
    }

    std::string folder_;
    ZYPythonEnviroment* environment_ = nullptr;
};

// The caller must hold a ScriptLock: reading, adding and storing are separate steps, and without
// the lock two threads could store the same number.
void bumpCounter() {
    PyObject* module = zy::host::activeEnvironment()->scriptModule();
    PyRef value = PyRef::steal(PyObject_GetAttrString(module, "counter"));
    PyRef next = PyRef::steal(PyLong_FromLong(PyLong_AsLong(value.get()) + 1));
    PyObject_SetAttrString(module, "counter", next.get());
}

}  // namespace

TEST_F(ScriptHost, ThreadsTakeTheInterpreterInTurnWithTheirOwnStates) {
    constexpr int kThreads = 6, kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrongState{0};
    std::vector<PyThreadState*> states(kThreads, nullptr);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ScriptLock lock;
                // The state that is current is this thread's own, so code that asks the runtime
                // for the thread's state (extension modules, callbacks) finds it.
                if (!PyGILState_Check()) ++wrongState;
                // Ensure, the nested lock and Release must unwind in reverse order and leave the
                // outer lock holding the same state.
                PyGILState_STATE g = PyGILState_Ensure();
                {
                    ScriptLock nested;
                    bumpCounter();
                }
                PyGILState_Release(g);
                // The first round records the state and the later ones compare with it. Each
                // thread touches only its own slot, so the vector needs no lock.
                if (i == 0) states[t] = PyThreadState_Get();
                else if (states[t] != PyThreadState_Get()) ++wrongState;
                // Let the others in while holding nothing of ours.
                Py_BEGIN_ALLOW_THREADS
                Py_END_ALLOW_THREADS
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrongState.load(), 0);
    // No increment may be lost: 6 threads with 200 rounds each make 1200.
    EXPECT_EQ(counter(), kThreads * kRounds);
    EXPECT_EQ(std::set<PyThreadState*>(states.begin(), states.end()).size(), size_t(kThreads));
    // Entries outlive their threads here: six workers and the starting thread make 7, though all
    // workers have been joined.
    EXPECT_EQ(environment_->entryCount(), size_t(kThreads + 1));
}

TEST_F(ScriptHost, NestedAcquisitionWritesOneLinePairAndReleasesAtTheEnd) {
    {
        ScriptLock outer;
        {
            ScriptLock inner;
            ScriptLock innermost;
            bumpCounter();
        }
        EXPECT_TRUE(PyGILState_Check());
    }
    // Three locks were taken, yet only the outermost one writes its pair.
    EXPECT_EQ(lines(), (std::vector<std::string>{kEnter, kLeave}));
    // Released for real: another thread gets in.
    std::thread([] {
        ScriptLock lock;
        bumpCounter();
    }).join();
    EXPECT_EQ(counter(), 2);
    EXPECT_EQ(environment_->entryCount(), 2u);
}

TEST_F(ScriptHost, StartingThreadReusesItsFirstEntry) {
    for (int i = 0; i < 3; ++i) {
        ScriptLock lock;
        bumpCounter();
    }
    // Three acquisitions by the same thread still share the one entry.
    EXPECT_EQ(environment_->entryCount(), 1u);
}

TEST_F(ScriptHost, EachNewThreadGetsAFreshState) {
    // Threads that end and are followed by new ones (which may get a dead one's id) never
    // inherit a dead thread's state: PyGILState_Ensure on an inherited one would deadlock.
    std::set<PyThreadState*> seen;
    for (int i = 0; i < 20; ++i) {
        std::thread([&] {
            ScriptLock lock;
            PyGILState_STATE g = PyGILState_Ensure();
            // The set needs no lock of its own, since each thread is joined before the next one
            // starts.
            seen.insert(PyThreadState_Get());
            PyGILState_Release(g);
        }).join();
    }
    // Twenty different addresses show that no state was handed on. With the starting thread that
    // makes 21 entries.
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(environment_->entryCount(), 21u);
}

TEST_F(ScriptHost, ShutDownEndsEveryOtherThreadStateInOrder) {
    // Both threads end before the shut-down but leave their states behind, which accounts for the
    // two Clear and Delete pairs expected below.
    for (int i = 0; i < 2; ++i) std::thread([] { ScriptLock lock; }).join();
    truncateLines();
    shutDown();
    // The states are ended between kEnter and kLeave, while the interpreter is held. The second
    // kEnter has no kLeave, because Py_Finalize follows and there is no interpreter left to give
    // back.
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
        kEnter,
        "unIntializePyton Py_Finalize",
    };
    // The log can still be read here, as the folder is removed only in TearDown.
    EXPECT_EQ(lines(), expected);
    EXPECT_FALSE(Py_IsInitialized());
}
