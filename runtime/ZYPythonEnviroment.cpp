#include "runtime/ZYPythonEnviroment.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/ScriptErrors.h"
#include "runtime/ScriptLock.h"
#include "runtime/ThreadStates.h"
#include "platform/CodePage.h"
#include "platform/DebugOutput.h"
#include "platform/Memory.h"
#include "platform/ModuleLocation.h"
#include "platform/PathVariable.h"
#include "platform/Resources.h"
#include "platform/ThreadExit.h"

namespace zy::runtime {

using platform::debugLine;

namespace {

std::atomic<bool> g_startedRuntime{false};
// A runtime the library did not start was found running (a Python host): once it is no longer
// running, its host finalised it (or does so now, while its threads still call the library) and
// the library never starts another in its place.
std::atomic<bool> g_joinedHostRuntime{false};
std::atomic<ZYPythonEnviroment::StartHook> g_startHook{nullptr};
std::atomic<ZYPythonEnviroment::StopHook> g_stopHook{nullptr};

// A fixed line through the debug sink.
void writeLine(const char* text) { debugLine("%s", text); }

PyRef pathText(const std::string& path) {
    PyRef text = PyRef::steal(PyUnicode_DecodeFSDefault(path.c_str()));
    if (!text) PyErr_Clear();
    return text;
}

// Whether `list` holds a str equal to `text` (a failed comparison counts as no).
bool listHolds(PyObject* list, PyObject* text) {
    int found = PySequence_Contains(list, text);
    if (found < 0) PyErr_Clear();
    return found == 1;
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

bool under(const std::string& file, const std::string& folder) {
    return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/';
}

}  // namespace

bool runtimeVersionMatches(const char* versionText) {
    if (!versionText) return false;
    char built[16];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const size_t n = std::strlen(built);
    // "3.11.2 ..." or "3.11" alone; "3.110" is another version.
    return std::strncmp(versionText, built, n) == 0 && (versionText[n] == '.' || versionText[n] == '\0' ||
                                                        versionText[n] == ' ' || versionText[n] == '+');
}

bool ZYPythonEnviroment::startedTheRuntime() { return g_startedRuntime.load(); }
void ZYPythonEnviroment::setStartHook(StartHook hook) { g_startHook.store(hook); }
void ZYPythonEnviroment::setStopHook(StopHook hook) { g_stopHook.store(hook); }

ZYPythonEnviroment::~ZYPythonEnviroment() {
    // Module references left over by an incomplete shut-down go back only to a live runtime.
    if (m_pPytonLib || m_pBuildLib) {
        ScriptLock lock(runtimeUsable_ && Py_IsInitialized() ? this : nullptr);
        if (lock.held()) {
            m_pPytonLib.reset();
            m_pBuildLib.reset();
        } else {
            (void)m_pPytonLib.release();
            (void)m_pBuildLib.release();
        }
    }
}

bool ZYPythonEnviroment::initializePython() {
    try {
        // Nothing of a runtime of another version may be touched: its structures differ.
        const char* running = Py_GetVersion();
        if (!runtimeVersionMatches(running)) {
            debugLine("initializePython: the Python runtime in this process is %.20s, not %d.%d as built; not started\n",
                      running ? running : "unknown", PY_MAJOR_VERSION, PY_MINOR_VERSION);
            return false;
        }
        const bool running_already = Py_IsInitialized();
        if (!running_already && g_joinedHostRuntime.load()) {
            writeLine("initializePython: the host's Python runtime has ended; not started\n");
            return false;
        }
#if PY_VERSION_HEX < 0x030D0000
        if (!running_already) PySys_ResetWarnOptions();
#endif
        writeLine("initializePython: PySys_ResetWarnOptions\n");

        if (!running_already) {
            // The runtime adopts the environment's locale; the host gets its own back, and the
            // conversions keep the character set the runtime started with.
            const platform::LocaleSnapshot hostLocale;
            // No signal handlers: the host keeps its own SIGINT and SIGPIPE behaviour.
            Py_InitializeEx(0);
            writeLine("initializePython: Py_Initialize\n");
            g_startedRuntime.store(true);
            platform::pinCharset(platform::localeCharset());
            hostLocale.restore();
            PyThreadState* state = PyThreadState_Get();
            threads::setInterpreter(PyThreadState_GetInterpreter(state));
            // Ours to delete once this thread has ended.
            threads::adoptThisThread(state, true);
            PyEval_SaveThread();
        } else {
            joinedRunningRuntime_ = !g_startedRuntime.load();
            if (joinedRunningRuntime_) g_joinedHostRuntime.store(true);
            if (!threads::interpreter()) threads::setInterpreter(PyInterpreterState_Main());
        }
        // Thread support is always on in the runtimes the library is built for, so nothing is called
        // here; the line stays: the start-up lines are a fixed sequence that hosts' logs are read
        // against (the Lifecycle tests check it).
        writeLine("initializePython: PyEval_InitThreads\n");
        runtimeUsable_ = true;

        bool result = false;
        {
            ScriptLock lock(this);
            if (!lock.held()) return false;
            mainThreadState = threads::thisThreadEntry()->threadState;
            prepareSys();
            const std::string folder = platform::libraryFolder();
            switch (platform::addToPathVariable(folder)) {
                case platform::PathChange::Added: refreshScriptPathVariable(); break;
                case platform::PathChange::AlreadyPresent: break;
                case platform::PathChange::Refused:
                    writeLine("initializePython: the library folder holds \":\"; PATH left as it was\n");
                    break;
            }
            result = initPythonModule();
            if (result) {
                StartHook hook = g_startHook.load();
                if (hook && !hook()) result = false;
            }
        }
        return result;
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
        return false;
    }
}

void ZYPythonEnviroment::prepareSys() {
    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    if (!sys) return PyErr_Clear();
    if (joinedRunningRuntime_) {
        hostArgv_ = PyRef::borrow(PySys_GetObject("argv"));
        PyRef interval = PyRef::steal(PyObject_CallMethod(sys.get(), "getswitchinterval", nullptr));
        if (interval && PyFloat_Check(interval.get())) hostSwitchInterval_ = PyFloat_AsDouble(interval.get());
        PyErr_Clear();
    }
    // sys.setcheckinterval(1000) of older runtimes: the switch interval is its successor.
    PyRef done = PyRef::steal(PyObject_CallMethod(sys.get(), "setswitchinterval", "d", 0.005));
    if (!done) PyErr_Clear();

    // The script file alone; a failure leaves sys as it was, as a failed source line would.
    PyRef argv = PyRef::steal(PyList_New(0));
    PyRef script = pathText(platform::scriptPath());
    if (!argv || !script || PyList_Append(argv.get(), script.get()) != 0 || PySys_SetObject("argv", argv.get()) != 0)
        PyErr_Clear();

    // The module beside the library wins over any other of the same name: folder and archive go
    // to the front, each only where it is not there yet.
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (!path || !PyList_Check(path)) return PyErr_Clear();
    for (const std::string& entry : {platform::archivePath(), platform::libraryFolder()}) {
        PyRef text = pathText(entry);
        if (!text || listHolds(path, text.get())) continue;
        if (PyList_Insert(path, 0, text.get()) != 0) {
            PyErr_Clear();
            continue;
        }
        addedSearchPaths_.push_back(entry);
    }
}

void ZYPythonEnviroment::restoreSys() {
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (path && PyList_Check(path)) {
        for (const std::string& entry : addedSearchPaths_) {
            PyRef text = pathText(entry);
            if (!text) continue;
            PyRef removed = PyRef::steal(PyObject_CallMethod(path, "remove", "O", text.get()));
            if (!removed) PyErr_Clear();  // the script took it out itself
        }
    }
    addedSearchPaths_.clear();
    if (!joinedRunningRuntime_) return;
    if (hostArgv_ && PySys_SetObject("argv", hostArgv_.get()) != 0) PyErr_Clear();
    hostArgv_.reset();
    if (hostSwitchInterval_) {
        // The runtime keeps the interval in whole microseconds and truncates the product of what
        // it is given and 10^6, so the saved value itself would come back a microsecond short:
        // half a microsecond above the saved count truncates to exactly that count.
        const double restored = (std::round(*hostSwitchInterval_ * 1e6) + 0.5) / 1e6;
        PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
        PyRef done = sys ? PyRef::steal(PyObject_CallMethod(sys.get(), "setswitchinterval", "d", restored))
                         : PyRef();
        if (!done) PyErr_Clear();
        hostSwitchInterval_.reset();
    }
}

bool ZYPythonEnviroment::initPythonModule() {
    try {
        PyRef module;
        {
            platform::ForeignCodeScope script;
            module = PyRef::steal(PyImport_ImportModule(platform::kScriptModuleName));
        }
        if (!module) {
            writeLine("initPythonModule: PyImport_ImportModule failed :( \n");
            writeScriptError("initPythonModule");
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
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

void ZYPythonEnviroment::forgetScriptModules() {
    // The next start runs the module and its package afresh: a changed module on disk is what runs.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (!modules || !PyDict_Check(modules)) return;
    const std::string folder = platform::libraryFolder();
    const std::string archive = platform::archivePath();
    PyRef items = PyRef::steal(PyDict_Items(modules));
    if (!items) return PyErr_Clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        const char* nameText = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (!nameText) {
            PyErr_Clear();
            continue;
        }
        if (std::strcmp(nameText, "ZYProtocol") == 0) continue;  // the library itself stays
        bool ours = std::strcmp(nameText, platform::kScriptModuleName) == 0;
        if (!ours) {
            PyRef file = PyRef::steal(PyObject_GetAttrString(PyTuple_GET_ITEM(pair, 1), "__file__"));
            const char* fileText = file && PyUnicode_Check(file.get()) ? PyUnicode_AsUTF8(file.get()) : nullptr;
            PyErr_Clear();
            ours = fileText && (under(fileText, folder) || under(fileText, archive));
        }
        if (ours && PyDict_DelItem(modules, name) != 0) PyErr_Clear();
    }
    PyRef importlib = PyRef::steal(PyImport_ImportModule("importlib"));
    PyRef done = importlib ? PyRef::steal(PyObject_CallMethod(importlib.get(), "invalidate_caches", nullptr)) : PyRef();
    if (!done) PyErr_Clear();
}

void ZYPythonEnviroment::unIntializePyton() {
    try {
        writeLine("ZYPythonEnviroment::unIntializePyton start\n");
        if (!runtimeUsable_) return;
        ScriptLock lock(this);
        if (!lock.held()) return;
        if (StopHook hook = g_stopHook.load()) hook();
        if (m_pPytonLib) {
            writeLine("unIntializePyton::ReleaseSingletone m_pPytonLib\n");
            {
                ScriptLock inner(this);
                // The function is optional; when present, its failure is written, not reported.
                PyRef function = PyRef::steal(PyObject_GetAttrString(m_pPytonLib.get(), "destorySingletone"));
                if (!function) {
                    PyErr_Clear();
                } else {
                    PyRef answer;
                    {
                        platform::ForeignCodeScope script;
                        answer = PyRef::steal(PyObject_CallNoArgs(function.get()));
                    }
                    if (!answer) writeScriptError("destorySingletone");
                    PyErr_Clear();
                }
            }
            m_pPytonLib.reset();
        }
        if (m_pBuildLib) {
            writeLine("unIntializePyton::delete m_pBuildLib\n");
            m_pBuildLib.reset();
        }
        forgetScriptModules();
        restoreSys();
        // The states of threads that ended are deleted as the lock is given back.
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
    }
}

}  // namespace zy::runtime
