// Scripts that call the library back, through ctypes.CDLL (which gives the interpreter lock up
// around the call) and ctypes.PyDLL (which keeps it), from inside a script call and from a thread
// of their own, alone and while another host thread stops the library. Each call ends with its
// failure value or its normal answer: never a hang, never a crash. Every scenario runs in a child
// process under a watchdog.
#include <atomic>
#include <set>
#include <thread>

#include "Harness.h"

using namespace zytest;

namespace {

// The host reaches this through SendCmd: a command of five words names the export to call back,
// and the answer is recorded for the host to read afterwards. The command "inner" is answered
// before any parsing, so a SendCmd from inside SendCmd ends one level down. In thread mode the
// body calls first and looks at _stop after, so at least one answer is tried; the three exports
// that start, stop or destroy are called once only. destorySingletone skips the current thread,
// because a Python thread that joins itself raises an error.
const char kReentryScript[] = R"PY(
import ctypes, os, threading, time

_folder = os.path.dirname(os.path.abspath(__file__))
_stop = threading.Event()
_threads = []

class _CmdResult(ctypes.Structure):
    _fields_ = [('text', ctypes.c_void_p), ('length', ctypes.c_int)]

def _library(loader):
    lib = getattr(ctypes, loader)(os.path.join(_folder, 'ZYProtocol.so'))
    for name in ('SendCmd', 'RecvCmdMsg', 'Pwd'):
        getattr(lib, name).restype = ctypes.POINTER(_CmdResult)
    lib.SendCmd.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                            ctypes.c_int, ctypes.c_char_p, ctypes.c_float, ctypes.c_void_p, ctypes.c_int]
    for name in ('RecvCmdMsg', 'Pwd', 'Login', 'Destory'):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.GetHttpObject.restype = ctypes.c_void_p
    lib.GetHttpObject.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.DelelteCmdResult.argtypes = [ctypes.POINTER(_CmdResult)]
    return lib

def _result(lib, r):
    if not r:
        return 'null'
    lib.DelelteCmdResult(r)
    return 'result'

# One call back into the library; its answer as a word.
def _reenter(lib, export, handle):
    if export == 'SendCmd':
        return _result(lib, lib.SendCmd(handle, b'inner', 0, 0, None, 0, None, 0.0, None, 0))
    if export == 'RecvCmdMsg':
        return _result(lib, lib.RecvCmdMsg(handle))
    if export == 'Pwd':
        return _result(lib, lib.Pwd(handle))
    if export == 'Login':
        return str(lib.Login(handle))
    if export == 'Destory':
        lib.Destory(handle)
        return 'code %d' % lib.GetLibLastError()
    if export == 'GetHttpObject':
        return 'result' if lib.GetHttpObject(b'http://h/', None, None, 0, 0) else 'null'
    if export == 'InitializeLib':
        return str(lib.InitializeLib())
    if export == 'UninitializeLib':
        return str(lib.UninitializeLib())
    raise ValueError(export)

class Session:
    pass

def GetProtocolObject(O, protocol, login, route):
    O.append(Session())
    return 0

# With a file "login-reenter" ("<loader> <handle>"), Login logs the same session in again from
# inside its own login.
def Login(S):
    path = os.path.join(_folder, 'login-reenter')
    if os.path.exists(path):
        with open(path) as f:
            loader, handle = f.read().split()
        os.remove(path)
        record('inner login', str(_library(loader).Login(int(handle))))
    return 0

def Destroy(S):
    return 0

def Pwd(S, O):
    O.append(b'/')
    return 0

def GetHttpObject(O, *args):
    O.append({})
    return 0

def DestroyHttpObj(H):
    return 0

# command: b"<export> <loader> <call|thread> <handle> <delay>"
def SendCmd(O, S, command, *rest):
    if command == b'inner':
        O.append(b'inner answer')
        return 0
    export, loader, mode, handle, delay = command.decode().split()
    handle, delay = int(handle), float(delay)
    lib = _library(loader)
    if mode == 'call':
        time.sleep(delay)
        record('answer', _reenter(lib, export, handle))
    else:
        def body():
            once = export in ('InitializeLib', 'UninitializeLib', 'Destory')
            while True:
                record('answer', _reenter(lib, export, handle))
                if once or _stop.wait(0.001):
                    break
            record('thread done')
        t = threading.Thread(target=body, daemon=True)
        _threads.append(t)
        t.start()
    O.append(b'outer answer')
    return 0

def destorySingletone():
    _stop.set()
    for t in _threads:
        if t is not threading.current_thread():
            t.join(10)
            record('joined', not t.is_alive())
    return 0
)PY";

// The first three fields go into the command word for word, so they must match what the script
// compares with or looks up in ctypes. They point to string literals, which outlive the scenarios.
struct Scenario {
    const char* exportName;
    const char* loader;
    const char* mode;   // "call": from inside the script call; "thread": from a thread of the script
    bool stopMeanwhile;  // another host thread runs UninitializeLib meanwhile
};

// GoogleTest finds this by its name and argument type, and prints the scenario in a failure
// message instead of its raw bytes.
void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.exportName << " " << s.loader << " " << s.mode << (s.stopMeanwhile ? " stopping" : "");
}

// GoogleTest takes only letters, digits and underscores in a name, and each must be unique.
// {"Pwd", "PyDLL", "thread", true} becomes Pwd_PyDLL_thread_Stopping.
std::string nameOf(const ::testing::TestParamInfo<Scenario>& info) {
    return std::string(info.param.exportName) + "_" + info.param.loader + "_" + info.param.mode +
           (info.param.stopMeanwhile ? "_Stopping" : "");
}

// The full product: 8 exports, 2 loaders, 2 modes, with and without a stop, so 64 scenarios.
std::vector<Scenario> allScenarios() {
    std::vector<Scenario> out;
    for (const char* e : {"SendCmd", "RecvCmdMsg", "Pwd", "Login", "Destory", "GetHttpObject", "InitializeLib",
                          "UninitializeLib"})
        for (const char* loader : {"CDLL", "PyDLL"})
            for (const char* mode : {"call", "thread"})
                for (bool stop : {false, true}) out.push_back({e, loader, mode, stop});
    return out;
}

// The answers a call may give: its normal answer or its failure value.
std::set<std::string> allowedAnswers(const Scenario& s) {
    // As a std::string, the name is compared by content; == on two const char* would compare
    // addresses.
    const std::string e = s.exportName;
    const bool call = std::string(s.mode) == "call";
    if (e == "SendCmd" || e == "RecvCmdMsg" || e == "Pwd" || e == "GetHttpObject") return {"result", "null"};
    // The test at the end of this file pins two of these: 2 is the answer for a session that is
    // logged in already, 6 the one for a failed script call.
    if (e == "Login") return {"2", "5", "6", "1"};
    if (e == "Destory") {
        // For Destory the script records the last error read straight after the call, as "code N",
        // so the set is built in that same form.
        std::set<std::string> codes;
        for (int code : {LIBERR_NONE, LIBERR_NOT_INITIALIZED, LIBERR_BAD_HANDLE, LIBERR_SCRIPT_FAILED})
            codes.insert("code " + std::to_string(code));
        return codes;
    }
    // Inside a script call the library must not wait for its own call to end: at once, no change.
    if (e == "InitializeLib") return call ? std::set<std::string>{"2"} : std::set<std::string>{"0", "1", "2"};
    // 0 means that nothing was stopped. A real stop answers non-zero, which the host checks at the
    // end of each scenario.
    return call ? std::set<std::string>{"0"} : std::set<std::string>{"0", "1"};
}

class Reentry : public LibraryHost, public ::testing::WithParamInterface<Scenario> {};

}  // namespace

// The child plays the scenario, then stops and restarts the library to show that it still works.
// The parent judges from the child's result and from the recorded calls, since variables changed
// in the child do not come back to it.
TEST_P(Reentry, EndsWithAnAnswerNeverAHang) {
    const Scenario sc = GetParam();
    writeScript(kReentryScript);
    const IsolatedResult result = runIsolated(60, [&] {
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
        ProtocolSession* s = lib.GetProtocolObject("ftp", "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, false);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(lib.Login(s), 0);
        // For example "Pwd CDLL call 94001234 0.3". The script splits this on spaces and needs
        // exactly five words. The handle travels as a decimal number and is valid there because
        // the script runs in this same process.
        const std::string command = std::string(sc.exportName) + " " + sc.loader + " " + sc.mode + " " +
                                    std::to_string(reinterpret_cast<uintptr_t>(s)) + " " +
                                    (sc.stopMeanwhile ? "0.3" : "0");
        // Without a stop this stays empty and not joinable, so the join below is skipped.
        std::thread stopper;
        if (sc.stopMeanwhile) {
            stopper = std::thread([&] {
                // In call mode the script sleeps 300 ms before it calls back, so the stop begins
                // about 200 ms ahead of that call. In thread mode nothing sleeps, and the script's
                // thread has these 100 ms to call in before the stop.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                lib.UninitializeLib();
            });
        }
        CmdResult* outer = lib.SendCmd(s, command.c_str(), 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
        // The stop may leave the outer command without a result, so null is accepted here. A
        // result that did come must be given back to the library.
        if (outer) lib.DelelteCmdResult(outer);
        // The wait is bounded at 2000 steps of 1 ms, about two seconds, and ends as soon as
        // anything is recorded.
        if (std::string(sc.mode) == "thread") {
            // Let the thread call at least once before the library goes (or went) away.
            for (int i = 0; i < 2000 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The join comes before the next stop so that the two do not overlap, and before the
        // lambda returns, because the thread holds references into it.
        if (stopper.joinable()) stopper.join();
        // The answer is not checked: the stopper or the script itself may have stopped the library
        // already, and then there is nothing left to stop.
        lib.UninitializeLib();
        // Sound afterwards: it starts, runs a command and stops again.
        ASSERT_EQ(lib.InitializeLib(), 0);
        // The session from before belongs to the run that was stopped, so the check uses a new
        // one.
        ProtocolSession* fresh = lib.GetProtocolObject("ftp", "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                       nullptr, false);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(lib.Login(fresh), 0);
        CmdResult* r = lib.Pwd(fresh);
        EXPECT_NE(r, nullptr);
        if (r) lib.DelelteCmdResult(r);
        EXPECT_NE(lib.UninitializeLib(), 0);
    });
    // A child that hung or crashed ends the test here, before its incomplete record is judged.
    ASSERT_TRUE(result.ok()) << describe(result);
    const std::set<std::string> allowed = allowedAnswers(sc);
    int answers = 0;
    for (const Call& c : calls()) {
        if (c.name == "answer") {
            ++answers;
            ASSERT_EQ(c.args.size(), 1u);
            // The prefix str=' has 5 characters and the closing quote 1. "str='result'" has 12, so
            // substr(5, 6) gives "result". The size check comes first because size() is unsigned,
            // and the subtraction would wrap for a shorter text.
            const std::string& a = c.args[0];  // "str='...'"
            EXPECT_TRUE(a.size() > 6 && allowed.count(a.substr(5, a.size() - 6))) << a;
        }
        // The script records this after waiting up to 10 seconds for a thread; True means that the
        // thread had ended by then.
        if (c.name == "joined") {
            EXPECT_EQ(c.args, std::vector<std::string>{"bool=True"});
        }
    }
    // From inside a script call the call back is made exactly once.
    if (std::string(sc.mode) == "call" && !sc.stopMeanwhile) {
        EXPECT_EQ(answers, 1);
    }
    // The conditional binds last, so the lower bound is 0 only for a call with a stop meanwhile,
    // where the stop comes before the call back is due. In the other scenarios at least one answer
    // must be there.
    EXPECT_GE(answers, std::string(sc.mode) == "call" && sc.stopMeanwhile ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Exports, Reentry, ::testing::ValuesIn(allScenarios()), nameOf);

// The login of a session from inside that session's login must not wait for itself.
TEST_F(LibraryHost, ALoginFromInsideTheSameSessionsLoginAnswersAtOnce) {
    // With CDLL one inner login is expected; after PyDLL the record holds both, so two are.
    size_t runs = 0;  // the record of calls keeps the earlier loader's
    for (const char* loader : {"CDLL", "PyDLL"}) {
        ++runs;
        SCOPED_TRACE(loader);
        writeScript(kReentryScript);
        const IsolatedResult result = runIsolated(60, [&] {
            load();
            ASSERT_EQ(lib.InitializeLib(), 0);
            ProtocolSession* s = lib.GetProtocolObject("ftp", "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                       nullptr, false);
            ASSERT_NE(s, nullptr);
            // The file must exist before the login. The script deletes it before it logs in again,
            // so the nested login cannot start a third one.
            writeFile(folder() + "/login-reenter",
                      std::string(loader) + " " + std::to_string(reinterpret_cast<uintptr_t>(s)));
            EXPECT_EQ(lib.Login(s), 0);
            EXPECT_EQ(lib.Login(s), 2) << "logged in once";
            EXPECT_NE(lib.UninitializeLib(), 0);
        });
        ASSERT_TRUE(result.ok()) << describe(result);
        std::vector<std::string> inner;
        for (const Call& c : calls())
            if (c.name == "inner login") inner.push_back(c.args.at(0));
        EXPECT_EQ(inner, std::vector<std::string>(runs, "str='6'")) << "the failure value of a script failure";
    }
}
