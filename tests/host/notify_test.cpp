// Text the script pushes back through ZYProtocol.notify, and how the host takes it with
// RecvCmdMsg: the answers of notify, the buffer's limits end to end, script threads, and
// notifications while sessions end.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

constexpr size_t kCapacity = 65536;

// Additions to the session script. SendRawCmd evaluates its command to a list of notify argument
// tuples (`h` is this session's identity, `observed` the identities in the order the sessions
// got them) and records each answer, or the exception if one escaped.
const char kNotifyScript[] = R"PY(
import os, threading, time

observed = []
_folder = os.path.dirname(os.path.abspath(__file__))

# The same bytes as pattern() of the test.
def pattern(n, serial):
    return bytes(1 + (i * 131 + serial * 7919 + (i >> 8) * 17) % 255 for i in range(n))

@recorded
def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    observed.append(handle)
    return 0

# A dict in the calls is a call with keyword arguments: {'args': (...), 'keywords': {...}}.
def notify_all(calls):
    for args in calls:
        try:
            if isinstance(args, dict):
                record('answer', ZYProtocol.notify(*args['args'], **args['keywords']))
                continue
            record('answer', ZYProtocol.notify(*args))
        except BaseException as e:
            record('raised', type(e).__name__)

def SendRawCmd(S, command):
    h = S[0].handle
    notify_all(eval(command))
    record('pushed')
    return 0

# Notifies from a new thread, after the file `gate` appears in the script folder when given.
def in_thread(calls, join, gate=None):
    def body():
        for _ in range(20000):
            if gate is None or os.path.exists(os.path.join(_folder, gate)):
                break
            time.sleep(0.001)
        notify_all(calls)
        record('thread done')
    t = threading.Thread(target=body)
    t.start()
    if join:
        t.join()
    return []
)PY";

// Distinct, never-zero bytes for append number `serial`, so that a lost, stale or shifted byte
// shows (the script's pattern() gives the same bytes).
std::string pattern(size_t length, unsigned serial) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(1 + (i * 131u + serial * 7919u + (i >> 8) * 17u) % 255);
    return text;
}

class Notify : public LibraryHost {
protected:
    void start(const std::string& extra = "") {
        writeScript(std::string(kSessionScript) + kNotifyScript + extra);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    ProtocolSession* openLoggedIn(const char* protocol = "telnet") {
        ProtocolSession* s = lib.GetProtocolObject(protocol, "host", "23", "user", "secret", nullptr, nullptr, -1,
                                                   nullptr, 0, nullptr, false);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        return s;
    }
    // Runs the notify calls `calls` (see kNotifyScript) inside SendRawCmd.
    void push(ProtocolSession* s, const std::string& calls) {
        EXPECT_EQ(lib.SendRawCmd(s, calls.c_str()), 0) << calls;
        EXPECT_EQ(lib.GetLibLastError(), 0) << calls;
    }
    // What RecvCmdMsg gives (nullopt for NULL), after checking the code and the whole block.
    std::optional<std::string> receive(ProtocolSession* s) {
        CmdResult* r = lib.RecvCmdMsg(s);
        EXPECT_EQ(lib.GetLibLastError(), 0);
        if (!r) return std::nullopt;
        EXPECT_GE(r->length, 1);
        EXPECT_LE(r->length, static_cast<int>(kCapacity));
        std::string text(r->text, static_cast<size_t>(r->length));
        // The block always has room for a full buffer and its terminating zero.
        size_t nonZeroAfterText = 0;
        for (size_t i = static_cast<size_t>(r->length); i <= kCapacity; ++i) nonZeroAfterText += r->text[i] != 0;
        EXPECT_EQ(nonZeroAfterText, 0u);
        lib.DelelteCmdResult(r);
        return text;
    }
    std::vector<std::string> recorded(const std::string& name) {
        std::vector<std::string> out;
        for (const Call& c : calls())
            if (c.name == name) out.push_back(c.args.empty() ? "" : c.args[0]);
        return out;
    }
    int count(const std::string& name) { return static_cast<int>(recorded(name).size()); }
    void waitForRecord(const std::string& name, int times = 1) {
        for (int i = 0; i < 10000 && count(name) < times; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(count(name), times) << name;
    }
    void openGate(const std::string& name) { writeFile(folder() + "/" + name, ""); }
};

}  // namespace

TEST_F(Notify, ReceivedTextIsTakenOnceAsAZeroPaddedBlock) {
    start();
    ProtocolSession* s = openLoggedIn();
    EXPECT_EQ(receive(s), std::nullopt);
    push(s, "[(h, 2, pattern(3, 1)), (h, 2, pattern(2, 2))]");
    EXPECT_EQ(receive(s), pattern(3, 1) + pattern(2, 2));
    EXPECT_EQ(receive(s), std::nullopt);
    // Text of separate calls adds up until it is taken.
    push(s, "[(h, 2, b'abc')]");
    push(s, "[(h, 2, b'de')]");
    EXPECT_EQ(receive(s), "abcde");
}

TEST_F(Notify, BufferKeepsTheNewestBytesEndToEnd) {
    start();
    ProtocolSession* s = openLoggedIn();
    struct Case {
        const char* name;
        std::vector<size_t> lengths;  // one notify each, in one SendRawCmd
        size_t dropped;               // oldest bytes that are gone
    };
    const Case cases[] = {
        {"exactly full", {30000, 35536}, 0},
        {"65530 then 10", {65530, 10}, 4},
        {"full then 3", {kCapacity, 3}, 3},
        {"70000 into an empty buffer", {70000}, 70000 - kCapacity},
    };
    unsigned serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string calls = "[", all;
        for (size_t length : c.lengths) {
            ++serial;
            calls += "(h, 2, pattern(" + std::to_string(length) + ", " + std::to_string(serial) + ")), ";
            all += pattern(length, serial);
        }
        push(s, calls + "]");
        std::optional<std::string> got = receive(s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), all.size() - c.dropped);
        EXPECT_TRUE(*got == all.substr(c.dropped)) << "content differs";
        EXPECT_EQ(receive(s), std::nullopt);
    }
}

TEST_F(Notify, AnswersAndEffectsOfEachKindOfCall) {
    start();
    ProtocolSession* s = openLoggedIn();
    ProtocolSession* other = openLoggedIn("ssh");
    struct Case {
        const char* call;  // notify arguments
        const char* answer;
        const char* appended;
    };
    const Case cases[] = {
        {"(h, 2, b'bytes')", "int=0", "bytes"},
        {"(h, 2, 'ascii str')", "int=0", "ascii str"},
        {"(h, 2, b'')", "int=0", ""},
        {"(h, 2, '')", "int=0", ""},
        {"(h, 1, b'kind one')", "int=0", ""},
        {"(h, 3, b'kind three')", "int=0", ""},
        {"(h + 10**9, 2, b'unknown identity')", "int=0", ""},
        {"(2**64 - 1, 2, b'largest identity')", "int=0", ""},
        {"(2**64, 2, b'beyond 64 bits')", "int=1", ""},
        {"(-h, 2, b'negative identity')", "int=1", ""},
        {"(0, 2, b'identity zero')", "int=0", ""},
        {"(h, 2)", "int=1", ""},
        {"(h, 2, b'x', b'y')", "int=1", ""},
        {"(h, 2, None)", "int=1", ""},
        {"(h, 2, b'zero\\x00inside')", "int=1", ""},
        {"(h, 2, 'zero\\x00inside')", "int=1", ""},
        {"(float(h), 2, b'float identity')", "int=1", ""},
        {"(str(h), 2, b'text identity')", "int=1", ""},
        {"(h, 2.0, b'float kind')", "int=1", ""},
        {"{'args': (h, 2), 'keywords': {'text': b'keyword text'}}", "int=1", ""},
        {"{'args': (h, 2, b'three'), 'keywords': {'extra': 1}}", "int=1", ""},
        {"{'args': (), 'keywords': {}}", "int=1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Text before and after the call under test shows what it added, or took away.
        const size_t before = calls().size();
        push(s, std::string("[(h, 2, b'<'), ") + c.call + ", (h, 2, b'>')]");
        const std::vector<Call> after = calls();
        std::vector<std::string> seen;
        for (size_t i = before; i < after.size(); ++i)
            seen.push_back(after[i].name + (after[i].args.empty() ? "" : " " + after[i].args[0]));
        EXPECT_EQ(seen, (std::vector<std::string>{"answer int=0", std::string("answer ") + c.answer, "answer int=0",
                                                  "pushed"}));
        EXPECT_EQ(receive(s), "<" + std::string(c.appended) + ">");
    }
    EXPECT_EQ(count("raised"), 0);
    EXPECT_EQ(receive(other), std::nullopt);
    // An identity names its own session, whoever's call pushes the text.
    push(s, "[(observed[1], 2, b'for the other one')]");
    EXPECT_EQ(receive(s), std::nullopt);
    EXPECT_EQ(receive(other), "for the other one");
}

TEST_F(Notify, NotificationsLeaveTheLastErrorAlone) {
    start();
    ProtocolSession* s = openLoggedIn();
    push(s, "in_thread([(h, 2, None), (h, 2, b'a\\x00'), (h, 1, b'x'), (h, 2, b'late')], join=False, gate='go')");
    // A code the host has not read yet; the thread notifies only after it is set.
    EXPECT_EQ(lib.Login(nullptr), 1);
    openGate("go");
    waitForRecord("thread done");
    EXPECT_EQ(recorded("answer"), (std::vector<std::string>{"int=1", "int=1", "int=0", "int=0"}));
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    EXPECT_EQ(receive(s), "late");
    EXPECT_NE(lib.UninitializeLib(), 0);
}

TEST_F(Notify, ScriptThreadsDeliverText) {
    start();
    ProtocolSession* s = openLoggedIn();
    push(s, "in_thread([(h, 2, b'joined')], join=True)");
    EXPECT_EQ(receive(s), "joined");

    push(s, "in_thread([(h, 2, b'after'), (h, 2, b' return')], join=False, gate='go')");
    EXPECT_EQ(receive(s), std::nullopt);  // the thread is still waiting for its gate
    openGate("go");
    std::string got;
    for (int i = 0; i < 10000 && got != "after return"; ++i) {
        if (std::optional<std::string> part = receive(s)) {
            got += *part;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got, "after return");
    // The runtime outlives the stop and does not join the script's threads: wait for the record.
    waitForRecord("thread done", 2);
    EXPECT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(count("thread done"), 2);
}

// The script's teardown may still push text for its session: the session is found (text taken
// from inside the teardown shows it) and nothing breaks when the session then ends.
TEST_F(Notify, NotifyDuringTheScriptTeardownFindsTheSession) {
    start(R"PY(
import ctypes

class _CmdResult(ctypes.Structure):
    _fields_ = [('text', ctypes.c_void_p), ('length', ctypes.c_int)]

_lib = ctypes.CDLL(os.path.join(_folder, 'ZYProtocol.so'))
_lib.RecvCmdMsg.restype = ctypes.POINTER(_CmdResult)
_lib.RecvCmdMsg.argtypes = [ctypes.c_void_p]
_lib.DelelteCmdResult.argtypes = [ctypes.POINTER(_CmdResult)]

def _take(handle):
    r = _lib.RecvCmdMsg(handle)
    if not r:
        return None
    text = ctypes.string_at(r.contents.text, r.contents.length)
    _lib.DelelteCmdResult(r)
    return text

@recorded
def Destroy(S):
    answer = ZYProtocol.notify(S[0].handle, 2, b'bye')
    record('in Destroy', answer, _take(S[0].handle))
    ZYProtocol.notify(S[0].handle, 2, b'lost with the session')
    return 0
)PY");
    ProtocolSession* destroyed = openLoggedIn();
    lib.Destory(destroyed);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(lib.RecvCmdMsg(destroyed), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);

    openLoggedIn("ssh");
    EXPECT_NE(lib.UninitializeLib(), 0);
    std::vector<std::vector<std::string>> inDestroy;
    for (const Call& c : calls())
        if (c.name == "in Destroy") inDestroy.push_back(c.args);
    const std::vector<std::string> expected = {"int=0", "bytes=b'bye'"};
    EXPECT_EQ(inDestroy, (std::vector<std::vector<std::string>>{expected, expected}));
}

TEST_F(Notify, ModuleIsTheSameOnEachImportAndWorksAfterARestart) {
    start(R"PY(
import ZYProtocol as _first
import ZYProtocol as _second
record('module', _first is _second, _first.__name__, _first.notify.__doc__)
)PY");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ProtocolSession* s = openLoggedIn();
        push(s, "[(h, 2, b'round')]");
        EXPECT_EQ(receive(s), "round");
        ASSERT_NE(lib.UninitializeLib(), 0);
        if (round == 0) {
            ASSERT_EQ(lib.InitializeLib(), 0);
        }
    }
    std::vector<std::vector<std::string>> imports;
    for (const Call& c : calls())
        if (c.name == "module") imports.push_back(c.args);
    const std::vector<std::string> expected = {"bool=True", "str='ZYProtocol'", "str='notify recv msg'"};
    EXPECT_EQ(imports, (std::vector<std::vector<std::string>>{expected, expected}));
}

TEST_F(Notify, HostThatExitsWithALoggedInSessionEndsItOnce) {
    writeScript(std::string(kSessionScript) + kNotifyScript +
                "\n@recorded\ndef Destroy(S):\n    record('notified', ZYProtocol.notify(S[0].handle, 2, b'bye'))\n"
                "    return 0\n");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        load();
        if (lib.InitializeLib() != 0) _exit(3);
        ProtocolSession* s = openLoggedIn();
        push(s, "[(h, 2, b'never taken')]");
        if (HasFailure()) _exit(4);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(count("Destroy"), 1);
    EXPECT_EQ(recorded("notified"), std::vector<std::string>{"int=0"});
}
