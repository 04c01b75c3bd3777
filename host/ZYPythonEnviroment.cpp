#include "host/ZYPythonEnviroment.h"

#include "host/CallGate.h"
#include "host/ScriptLock.h"
#include "platform/DebugOutput.h"
#include "platform/ModuleLocation.h"
#include "platform/PathVariable.h"
#include "platform/Resources.h"
#include "platform/ThreadId.h"

namespace zy::host {

using platform::debugLine;

namespace {

constexpr char kEnterLine[] = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n";
constexpr char kLeaveLine[] = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";

std::atomic<ZYPythonEnviroment*> g_active{nullptr};
std::atomic<StartHook> g_startHook{nullptr};
std::atomic<StopHook> g_stopHook{nullptr};
std::atomic<uint64_t> g_generations{0};

// Which entry the calling thread owns in which environment. Keyed by thread, not by the kernel
// thread id: a new thread that inherits a dead thread's id must not inherit its thread state.
struct ThreadBinding {
    uint64_t generation;
    ThreadStateEntry* entry;
};
thread_local ThreadBinding t_binding{0, nullptr};
// Set from the outermost acquisition to its release.
thread_local ZYPythonEnviroment* t_held = nullptr;

// A fixed line through the debug sink.
void writeLine(const char* text) { debugLine("%s", text); }

// Appends a path to a list of sys as a str in the file-system encoding; a failure leaves the
// list as it was, like a failed source line would.
void appendPath(const char* listName, const std::string& path) {
    PyObject* list = PySys_GetObject(listName);  // borrowed
    PyRef item = PyRef::steal(PyUnicode_DecodeFSDefault(path.c_str()));
    if (!list || !PyList_Check(list) || !item || PyList_Append(list, item.get()) != 0) PyErr_Clear();
}

// The runtime copied the environment into os.environ when it started; the script (and what it
// starts through os.environ) must see the PATH the library just extended.
void refreshScriptPathVariable() {
    const char* value = getenv("PATH");
    PyRef os = PyRef::steal(PyImport_ImportModule("os"));
    PyRef environ = os ? PyRef::steal(PyObject_GetAttrString(os.get(), "environ")) : PyRef();
    PyRef key = PyRef::steal(PyUnicode_FromString("PATH"));
    PyRef text = value ? PyRef::steal(PyUnicode_DecodeFSDefault(value)) : PyRef();
    if (!environ || !key || !text || PyObject_SetItem(environ.get(), key.get(), text.get()) != 0) PyErr_Clear();
}

}  // namespace

ZYPythonEnviroment* environmentHeldByThisThread() { return t_held; }

bool thisThreadHoldsInterpreter() {
    PyThreadState* mine = PyGILState_GetThisThreadState();
    if (!mine) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() == mine;
#else
    return _PyThreadState_UncheckedGet() == mine;
#endif
}

ZYPythonEnviroment* activeEnvironment() { return g_active.load(std::memory_order_acquire); }
void setActiveEnvironment(ZYPythonEnviroment* environment) { g_active.store(environment, std::memory_order_release); }
void setStartHook(StartHook hook) { g_startHook.store(hook); }
void setStopHook(StopHook hook) { g_stopHook.store(hook); }

ZYPythonEnviroment::ZYPythonEnviroment() : generation_(++g_generations) {}

ZYPythonEnviroment::~ZYPythonEnviroment() {
    // Module references left over by an incomplete shut-down go back only to a live runtime.
    if (m_pPytonLib || m_pBuildLib) {
        if (Py_IsInitialized()) {
            ScriptLock lock(this);
            m_pPytonLib.reset();
            m_pBuildLib.reset();
        } else {
            m_pPytonLib.release();
            m_pBuildLib.release();
        }
    }
    std::lock_guard<std::recursive_mutex> guard(entryMutex);
    entries.clear();
}

size_t ZYPythonEnviroment::entryCount() const {
    std::lock_guard<std::recursive_mutex> guard(entryMutex);
    return entries.size();
}

ThreadStateEntry* ZYPythonEnviroment::currentEntry() {
    return t_binding.generation == generation_ ? t_binding.entry : nullptr;
}

void ZYPythonEnviroment::bindThisThread(ThreadStateEntry* entry) { t_binding = ThreadBinding{generation_, entry}; }

void ZYPythonEnviroment::addEntry(std::unique_ptr<ThreadStateEntry> entry) {
    std::lock_guard<std::recursive_mutex> guard(entryMutex);
    entries.push_back(std::move(entry));
}

ThreadStateEntry* ZYPythonEnviroment::createEntryForThisThread() {
    auto entry = std::make_unique<ThreadStateEntry>();
    entry->threadId = platform::currentThreadId();
    ThreadStateEntry* raw = entry.get();
    addEntry(std::move(entry));
    bindThisThread(raw);
    return raw;
}

bool ZYPythonEnviroment::enterInterpreter() {
    ThreadStateEntry* entry = currentEntry();
    if (entry && entry->nestingCount > 0) {
        // Nested: taking the lock again would deadlock.
        ++entry->nestingCount;
        return true;
    }
    // A runtime that someone else finalised (a Python host that ended) is never entered.
    if (!Py_IsInitialized()) return false;
    if (!entry) entry = createEntryForThisThread();
    if (thisThreadHoldsInterpreter()) {
        // This thread holds the interpreter already: a script thread calling back into the
        // library, or a Python host calling us with its lock held.
        if (!entry->threadState) {
            entry->threadState = PyGILState_GetThisThreadState();
            entry->ownsThreadState = false;
        }
        entry->lockHeldByHost = true;
        entry->nestingCount = 1;
        t_held = this;
        return true;
    }
    if (!entry->threadState) {
        // A thread the runtime already knows (a Python thread) keeps its own thread state, so
        // that PyGILState_Ensure on it finds the state that is current.
        PyThreadState* bound = PyGILState_GetThisThreadState();
        if (bound && PyThreadState_GetInterpreter(bound) == interpreter_) {
            entry->threadState = bound;
            entry->ownsThreadState = false;
        } else {
            entry->threadState = PyThreadState_New(interpreter_);
            entry->ownsThreadState = true;
            if (!entry->threadState) return false;
        }
    }
    PyEval_RestoreThread(entry->threadState);
    entry->nestingCount = 1;
    t_held = this;
    writeLine(kEnterLine);
    return true;
}

void ZYPythonEnviroment::leaveInterpreter() {
    ThreadStateEntry* entry = currentEntry();
    if (!entry || entry->nestingCount <= 0) return;
    if (--entry->nestingCount > 0) return;
    t_held = nullptr;
    if (entry->lockHeldByHost) {
        entry->lockHeldByHost = false;
        return;
    }
    if (entry->retireOnRelease) {
        entry->retireOnRelease = false;
        PyThreadState_Clear(entry->threadState);
        PyThreadState_DeleteCurrent();  // also gives the lock back
        entry->threadState = nullptr;
    } else {
        PyEval_SaveThread();
    }
    writeLine(kLeaveLine);
}

bool ZYPythonEnviroment::initializePython() {
    try {
        auto first = std::make_unique<ThreadStateEntry>();
        first->threadId = platform::currentThreadId();

#if PY_VERSION_HEX < 0x030D0000
        PySys_ResetWarnOptions();
#endif
        writeLine("initializePython: PySys_ResetWarnOptions\n");

        PyThreadState* state = nullptr;
        bool hostHoldsLock = false;
        if (!Py_IsInitialized()) {
            // No signal handlers: the host keeps its own SIGINT and SIGPIPE behaviour.
            Py_InitializeEx(0);
            writeLine("initializePython: Py_Initialize\n");
            state = PyThreadState_Get();
            first->ownsThreadState = false;  // ended by the finalisation, never deleted by us
        } else {
            // A Python host: use its interpreter and this thread's own state, and leave both
            // as we found them.
            joinedRunningRuntime_ = true;
            state = PyGILState_GetThisThreadState();
            hostHoldsLock = state && thisThreadHoldsInterpreter();
            first->ownsThreadState = false;
            if (!state) {
                state = PyThreadState_New(PyInterpreterState_Main());
                if (!state) return false;
                first->ownsThreadState = true;
            }
            if (!hostHoldsLock) PyEval_RestoreThread(state);
        }
        writeLine("initializePython: PyEval_InitThreads\n");

        mainThreadState = state;
        interpreter_ = PyThreadState_GetInterpreter(state);
        first->threadState = state;
        ThreadStateEntry* firstRaw = first.get();
        {
            std::lock_guard<std::recursive_mutex> guard(entryMutex);
            entries.push_back(std::move(first));
        }
        bindThisThread(firstRaw);
        if (!hostHoldsLock) PyEval_SaveThread();

        bool result = false;
        {
            ScriptLock lock(this);
            PyRun_SimpleString("import sys");
            PyRun_SimpleString("sys.setswitchinterval(0.005)");
            PyRun_SimpleString("sys.argv = []");
            platform::appendToPathVariable(platform::libraryFolder());
            refreshScriptPathVariable();
            result = initPythonModule();
            if (result) {
                StartHook hook = g_startHook.load();
                if (hook && !hook()) result = false;
            }
        }
        return result;
    } catch (...) {
        return false;
    }
}

bool ZYPythonEnviroment::initPythonModule() {
    try {
        const std::string folder = platform::libraryFolder();
        appendPath("argv", platform::scriptPath());
        appendPath("path", folder);
        appendPath("path", platform::archivePath());
        appendPath("path", folder);

        PyRef module = PyRef::steal(PyImport_ImportModule(platform::kScriptModuleName));
        if (!module) {
            PyErr_Clear();
            writeLine("initPythonModule: PyImport_ImportModule failed :( \n");
            return false;
        }
        writeLine("initPythonModule: PyImport_ImportModule succeed :) \n");

        PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
        if (!builtins) {
            PyErr_Clear();
            return false;
        }
        m_pBuildLib = std::move(builtins);
        m_pPytonLib = std::move(module);
        return true;
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

void ZYPythonEnviroment::unIntializePyton() {
    try {
        writeLine("ZYPythonEnviroment::unIntializePyton start\n");
        // No script call of another thread may be inside the runtime while it stops.
        if (!callGateClosedByThisThread()) closeCallGate();
        ThreadStateEntry* self = nullptr;
        {
            ScriptLock lock(this);
            if (!Py_IsInitialized()) return;
            self = currentEntry();

            if (StopHook hook = g_stopHook.load()) hook();
            if (m_pPytonLib) {
                writeLine("unIntializePyton::ReleaseSingletone m_pPytonLib\n");
                {
                    ScriptLock inner(this);
                    PyRef function = PyRef::steal(PyObject_GetAttrString(m_pPytonLib.get(), "destorySingletone"));
                    PyRef answer = function ? PyRef::steal(PyObject_CallNoArgs(function.get())) : PyRef();
                    if (answer) (void)PyLong_AsLong(answer.get());
                    PyErr_Clear();  // a missing or failing function is not an error of shut-down
                }
                m_pPytonLib.reset();
            }
            if (m_pBuildLib) {
                writeLine("unIntializePyton::delete m_pBuildLib\n");
                m_pBuildLib.reset();
            }

            std::lock_guard<std::recursive_mutex> guard(entryMutex);
            for (size_t i = 1; i < entries.size(); ++i) {
                ThreadStateEntry* entry = entries[i].get();
                PyThreadState* target = entry->threadState;
                bool owned = entry->ownsThreadState;
                if (entry == self) {
                    // The current thread state cannot be deleted. Finalising on this thread
                    // needs its own state current, so the starting thread's state goes instead;
                    // when we leave the runtime running, our state ends as the lock is given back.
                    if (joinedRunningRuntime_) {
                        entry->retireOnRelease = owned;
                        continue;
                    }
                    target = entries[0]->threadState;
                    owned = true;
                    entries[0]->threadState = nullptr;
                } else {
                    entry->threadState = owned ? nullptr : entry->threadState;
                }
                if (!target || !owned) continue;
                writeLine("unIntializePyton PyThreadState_Clear\n");
                PyThreadState_Clear(target);
                writeLine("unIntializePyton PyThreadState_Delete\n");
                PyThreadState_Delete(target);
            }
            // A state we made for a host thread that had none is ours to end as well.
            ThreadStateEntry* first = entries[0].get();
            if (joinedRunningRuntime_ && first->ownsThreadState && first->threadState) {
                if (first == self) {
                    first->retireOnRelease = true;
                } else {
                    PyThreadState_Clear(first->threadState);
                    PyThreadState_Delete(first->threadState);
                    first->threadState = nullptr;
                }
            }
        }
        if (joinedRunningRuntime_) return;

        PyThreadState* finalState = (self && self != entries[0].get()) ? self->threadState : mainThreadState;
        mainThreadState = finalState;
        PyEval_RestoreThread(finalState);
        writeLine(kEnterLine);
        writeLine("unIntializePyton Py_Finalize\n");
        Py_FinalizeEx();
        std::lock_guard<std::recursive_mutex> guard(entryMutex);
        for (auto& entry : entries) entry->threadState = nullptr;
    } catch (...) {
    }
}

}  // namespace zy::host
