// The library's cost against its floor: each export measured beside the same work written by
// hand against the runtime's C API, in one process and one run. The library is loaded from a
// folder of its own with a small script module; the floor uses the runtime the library started.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "LibraryLoader.h"
#include "ZYProtocol.h"
#include "QuietSessionScript.h"

namespace {

const std::string kScript = std::string(zytest::kQuietSessionScript) + R"PY(
import time

# The command picks the script's work: b"ok" answers at once, b"busy" computes, b"wait" sleeps 1 ms.
def SendCmd(O, S, command, i1, i2, list1, line_end, real, list2):
    if command == b"busy":
        n = 0
        for i in range(200):
            n += i
    elif command == b"wait":
        time.sleep(0.001)
    O.append(b"ok")
    return 0

def Pwd(S, O):
    O.append(b"/home/user")
    return 0

def SendRawCmd(S, command):
    return 0

import threading
_spinning = threading.Event()
_spinner = None

# A busy thread of the script's own, for as long as the host wants it.
def spin(on):
    global _spinner
    if on and _spinner is None:
        _spinning.set()
        running = threading.Event()
        def body():
            running.set()
            n = 0
            while _spinning.is_set():
                n += 1
        _spinner = threading.Thread(target=body, daemon=True)
        _spinner.start()
        running.wait(5)  # computing before the host's first timed call
    elif not on and _spinner is not None:
        _spinning.clear()
        _spinner.join()
        _spinner = None

def notify16(handle, times):
    for _ in range(times):
        ZYProtocol.notify(handle, 2, b"0123456789abcdef")

def destorySingletone():
    return 0
)PY";

zytest::Exports lib;
std::string folder;

// The hand-written floor's view of the runtime: its own kept thread state, the module and the
// interned names, as a careful embedder would keep them.
struct Floor {
    PyThreadState* state = nullptr;
    PyObject* module = nullptr;
    PyObject* sendCmd = nullptr;
    PyObject* pwd = nullptr;
    PyObject* session = nullptr;  // the script's session object
} floor_;

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Ends the process: the runtime goes with it, the folder is removed first.
[[noreturn]] void finish(int status) {
    if (!folder.empty()) {
        std::remove((folder + "/ZYProtocolInterface.py").c_str());
        std::remove((folder + "/ZYProtocol.so").c_str());
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

void setUp(const char* libraryPath) {
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/zybench.XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) std::abort();
    folder = name.data();
    std::ifstream in(libraryPath, std::ios::binary);
    std::ofstream out(folder + "/ZYProtocol.so", std::ios::binary);
    out << in.rdbuf();
    out.close();
    writeFile(folder + "/ZYProtocolInterface.py", kScript);
    std::string error;
    if (!zytest::loadLibrary(folder + "/ZYProtocol.so", 0, lib, error) || !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    if (lib.InitializeLib() != 0) std::exit(3);

    floor_.state = PyThreadState_New(PyInterpreterState_Main());
    PyEval_RestoreThread(floor_.state);
    floor_.module = PyImport_ImportModule("ZYProtocolInterface");
    floor_.sendCmd = PyUnicode_InternFromString("SendCmd");
    floor_.pwd = PyUnicode_InternFromString("Pwd");
    PyObject* O = PyList_New(0);
    PyObject* protocol = PyUnicode_FromString("ssh");
    PyObject* login = PyDict_New();
    PyObject* route = PyList_New(0);
    PyObject* done = PyObject_CallMethod(floor_.module, "GetProtocolObject", "OOOO", O, protocol, login, route);
    floor_.session = PyList_GetItem(O, 0);
    Py_INCREF(floor_.session);
    Py_XDECREF(done);
    Py_DECREF(O);
    Py_DECREF(protocol);
    Py_DECREF(login);
    Py_DECREF(route);
    PyEval_SaveThread();
}

ProtocolSession* openLoggedIn(const char* protocol = "ssh") {
    ProtocolSession* s = lib.GetProtocolObject(protocol, "h", "22", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                               nullptr, false);
    if (!s || lib.Login(s) != 0) std::abort();
    return s;
}

struct Record {
    char* text;
    int length;
};

// The floor of a text command: the lock taken and given back with a kept thread state, the
// arguments built directly, a vectorcall with an interned name, the answer copied into a
// malloc'd record, then freed.
Record* floorCall(PyObject* name, bool sendCmd, const char* command) {
    PyEval_RestoreThread(floor_.state);
    PyObject* O = PyList_New(0);
    PyObject* S = PyList_New(1);
    Py_INCREF(floor_.session);
    PyList_SET_ITEM(S, 0, floor_.session);
    PyObject* answer;
    if (sendCmd) {
        PyObject* cmd = PyBytes_FromString(command);
        PyObject* i1 = PyLong_FromLong(0);
        PyObject* i2 = PyLong_FromLong(0);
        PyObject* list1 = PyList_New(0);
        PyObject* lineEnd = PyBytes_FromStringAndSize("\r\n", 2);
        PyObject* real = PyFloat_FromDouble(0.0);
        PyObject* list2 = PyList_New(0);
        PyObject* stack[] = {floor_.module, O, S, cmd, i1, i2, list1, lineEnd, real, list2};
        answer = PyObject_VectorcallMethod(name, stack, 10 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_DECREF(cmd);
        Py_DECREF(i1);
        Py_DECREF(i2);
        Py_DECREF(list1);
        Py_DECREF(lineEnd);
        Py_DECREF(real);
        Py_DECREF(list2);
    } else {
        PyObject* stack[] = {floor_.module, S, O};
        answer = PyObject_VectorcallMethod(name, stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Record* record = nullptr;
    if (answer && PyLong_AsLong(answer) == 0 && PyList_GET_SIZE(O) > 0) {
        PyObject* text = PyList_GET_ITEM(O, PyList_GET_SIZE(O) - 1);
        const Py_ssize_t n = PyBytes_GET_SIZE(text);
        record = static_cast<Record*>(std::malloc(sizeof(Record)));
        record->text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        std::memcpy(record->text, PyBytes_AS_STRING(text), static_cast<size_t>(n) + 1);
        record->length = static_cast<int>(n);
    }
    Py_XDECREF(answer);
    Py_DECREF(O);
    Py_DECREF(S);
    PyEval_SaveThread();
    return record;
}

void freeRecord(Record* r) {
    if (!r) return;
    std::free(r->text);
    std::free(r);
}

// ---- single-threaded rows: one operation each, beside its reference ----

// A logged-in Login and an empty RecvCmdMsg make no script call: their floor is what any safe
// registry does, a handle looked up in a hash map under a lock, the object shared, a flag read.
struct FloorObject {
    std::atomic<bool> flag{true};
};
std::mutex g_floorLock;
std::unordered_map<uint64_t, std::shared_ptr<FloorObject>> g_floorObjects = [] {
    std::unordered_map<uint64_t, std::shared_ptr<FloorObject>> made;
    for (uint64_t i = 1; i <= 16; ++i) made.emplace(i, std::make_shared<FloorObject>());
    return made;
}();
std::atomic<int> g_code{0};

struct Row {
    const char* name;
    void (*once)();
};

const Row kRows[] = {
    {"SendCmd_Library", [] {
         static ProtocolSession* s = openLoggedIn();
         lib.DelelteCmdResult(lib.SendCmd(s, "ok", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
     }},
    {"SendCmd_Floor", [] { freeRecord(floorCall(floor_.sendCmd, true, "ok")); }},
    {"Pwd_Library", [] {
         static ProtocolSession* s = openLoggedIn("ftp");
         lib.DelelteCmdResult(lib.Pwd(s));
     }},
    {"Pwd_Floor", [] { freeRecord(floorCall(floor_.pwd, false, nullptr)); }},
    {"Login_Library", [] {
         static ProtocolSession* s = openLoggedIn();
         benchmark::DoNotOptimize(lib.Login(s));
     }},
    {"RecvCmdMsg_Library", [] {
         static ProtocolSession* s = openLoggedIn();
         benchmark::DoNotOptimize(lib.RecvCmdMsg(s));
     }},
    {"RegistryLookup_Floor", [] {
         std::shared_ptr<FloorObject> object;
         {
             std::lock_guard<std::mutex> lock(g_floorLock);
             auto it = g_floorObjects.find(7);
             if (it != g_floorObjects.end()) object = it->second;
         }
         benchmark::DoNotOptimize(object && object->flag.load());
     }},
    {"StartStop_Library", [] {
         if (lib.UninitializeLib() == 0 || lib.InitializeLib() != 0) std::abort();
     }},
    {"GetLibLastError_Library", [] { benchmark::DoNotOptimize(lib.GetLibLastError()); }},
    {"AtomicExchange_Floor", [] { benchmark::DoNotOptimize(g_code.exchange(0)); }},
};

void runRow(benchmark::State& state, void (*once)()) {
    for (auto _ : state) once();
}

// SendCmd with a number of live sessions, on the first or the last one made. The sessions are
// made before the timed loop.
std::vector<ProtocolSession*> g_live;
void SendCmd_LiveSessions(benchmark::State& state) {
    while (g_live.size() < static_cast<size_t>(state.range(0))) g_live.push_back(openLoggedIn());
    ProtocolSession* s = state.range(1) ? g_live[static_cast<size_t>(state.range(0)) - 1] : g_live.front();
    for (auto _ : state) lib.DelelteCmdResult(lib.SendCmd(s, "ok", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
}

// notify of 16 bytes, 100 at a time from the script, into a full and into an empty buffer.
void notifyRun(benchmark::State& state, bool full) {
    static ProtocolSession* s = openLoggedIn("telnet");
    PyEval_RestoreThread(floor_.state);
    PyObject* notify16 = PyObject_GetAttrString(floor_.module, "notify16");
    PyObject* handle = PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(s));
    PyObject* times = PyLong_FromLong(100);
    PyEval_SaveThread();
    auto push = [&] {
        PyEval_RestoreThread(floor_.state);
        Py_XDECREF(PyObject_CallFunctionObjArgs(notify16, handle, times, nullptr));
        PyEval_SaveThread();
    };
    // Fill it once; the full buffer stays full, the empty one is emptied outside the timing.
    for (int i = 0; i < 50; ++i) push();
    for (auto _ : state) {
        if (!full) {
            state.PauseTiming();
            lib.DelelteCmdResult(lib.RecvCmdMsg(s));
            state.ResumeTiming();
        }
        push();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    lib.DelelteCmdResult(lib.RecvCmdMsg(s));
}
void Notify16_FullBuffer(benchmark::State& state) { notifyRun(state, true); }
void Notify16_EmptyBuffer(benchmark::State& state) { notifyRun(state, false); }

// ---- host threads, each on its own session ----

void threadsRun(benchmark::State& state, const char* command) {
    static std::mutex mutex;
    static std::vector<ProtocolSession*> perThread;
    ProtocolSession* s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (perThread.size() <= static_cast<size_t>(state.thread_index())) perThread.push_back(openLoggedIn());
        s = perThread[static_cast<size_t>(state.thread_index())];
    }
    for (auto _ : state) lib.DelelteCmdResult(lib.SendCmd(s, command, 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
    state.SetItemsProcessed(state.iterations());
}
void Threads_Busy(benchmark::State& state) { threadsRun(state, "busy"); }
void Threads_Waiting(benchmark::State& state) { threadsRun(state, "wait"); }
// Calls per second of `busy` busy threads and `waiting` waiting threads running together for
// `seconds`, each on its own session. A benchmark's threads all run the same number of
// iterations, which would tie the busy half to the waiting one: these run for a time instead.
std::pair<double, double> mixedRates(int busy, int waiting, double seconds) {
    std::vector<ProtocolSession*> sessions;
    for (int i = 0; i < busy + waiting; ++i) sessions.push_back(openLoggedIn());
    std::atomic<bool> stop{false};
    std::atomic<long> busyCalls{0}, waitingCalls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < busy + waiting; ++i)
        threads.emplace_back([&, i] {
            const bool isBusy = i < busy;
            long calls = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                lib.DelelteCmdResult(
                    lib.SendCmd(sessions[static_cast<size_t>(i)], isBusy ? "busy" : "wait", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
                ++calls;
            }
            (isBusy ? busyCalls : waitingCalls) += calls;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    for (ProtocolSession* s : sessions) lib.Destory(s);
    return {static_cast<double>(busyCalls.load()) / seconds, static_cast<double>(waitingCalls.load()) / seconds};
}

void setSpinner(bool on) {
    PyEval_RestoreThread(floor_.state);
    Py_XDECREF(PyObject_CallMethod(floor_.module, "spin", "O", on ? Py_True : Py_False));
    PyEval_SaveThread();
}
// Host threads calling while a thread of the script's own computes without pause.
void Threads_WithScriptThread(benchmark::State& state) {
    if (state.thread_index() == 0) setSpinner(true);
    threadsRun(state, "ok");
    if (state.thread_index() == 0) setSpinner(false);
}
void Threads_Quick(benchmark::State& state) { threadsRun(state, "ok"); }

}  // namespace

BENCHMARK(SendCmd_LiveSessions)->Args({1, 1})->Args({100, 1})->Args({1000, 1})->Args({10000, 1})->Args({10000, 0});
BENCHMARK(Notify16_FullBuffer);
BENCHMARK(Notify16_EmptyBuffer);
BENCHMARK(Threads_Busy)->ThreadRange(1, 8)->Threads(14)->UseRealTime();
BENCHMARK(Threads_Waiting)->ThreadRange(1, 8)->Threads(14)->UseRealTime();
BENCHMARK(Threads_Quick)->ThreadRange(1, 8)->Threads(14)->UseRealTime();
BENCHMARK(Threads_WithScriptThread)->Threads(1)->Threads(8)->UseRealTime();

// The reference of a start and stop: the runtime started, the module imported and the runtime
// finalised by hand, in a process without the library.
int startStopByHand(long times, const char* moduleFolder) {
    for (long i = 0; i < times; ++i) {
        Py_InitializeEx(0);
        PyObject* path = PySys_GetObject("path");
        PyObject* folderText = PyUnicode_DecodeFSDefault(moduleFolder);
        PyList_Insert(path, 0, folderText);
        Py_DECREF(folderText);
        Py_XDECREF(PyImport_ImportModule("zybench_plain"));
        PyErr_Clear();
        Py_FinalizeEx();
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--start-stop-by-hand") == 0) {
        // A module like the script, without the library's own module.
        const std::string moduleFolder = argv[3];
        writeFile(moduleFolder + "/zybench_plain.py", "import time, threading\n");
        const int rc = startStopByHand(std::atol(argv[2]), moduleFolder.c_str());
        std::remove((moduleFolder + "/zybench_plain.py").c_str());
        return rc;
    }
    const char* library = getenv("ZY_BENCH_LIBRARY");
    setUp(library ? library : ZY_LIBRARY_PATH);
    // "--mixed SECONDS": half of 8 threads busy, half waiting, against each half alone, as JSON.
    if (argc == 3 && std::strcmp(argv[1], "--mixed") == 0) {
        const double seconds = std::atof(argv[2]);
        const auto together = mixedRates(4, 4, seconds);
        const auto busyAlone = mixedRates(4, 0, seconds);
        const auto waitingAlone = mixedRates(0, 4, seconds);
        std::printf("{\"busy_together\": %.1f, \"waiting_together\": %.1f, \"busy_alone\": %.1f, \"waiting_alone\": %.1f}\n",
                    together.first, together.second, busyAlone.first, waitingAlone.second);
        finish(0);
    }
    // "--count ROW N": the row's operation N times and nothing else, for an instruction counter.
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0) {
        for (const Row& row : kRows)
            if (row.name == std::string(argv[2])) {
                row.once();  // first-use set-up outside the count difference
                for (long i = 0, n = std::atol(argv[3]); i < n; ++i) row.once();
                finish(0);
            }
        std::fprintf(stderr, "no row %s\n", argv[2]);
        finish(2);
    }
    for (const Row& row : kRows) benchmark::RegisterBenchmark(row.name, runRow, row.once);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    finish(0);
}
