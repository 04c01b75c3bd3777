// Handles are never issued twice: a handle kept after its object ended is refused by every export
// that takes one, and never reaches the object created after it, whatever address that one has.
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

// Every session and HTTP function answers for its object and records the object's serial, so
// that a call reaching the wrong object shows.
const char kHandleScript[] = R"PY(
_serials = iter(range(1, 1000000))
kept = []

class Session:
    def __init__(self, protocol, login, route):
        self.serial, self.handle = next(_serials), None
    def __repr__(self):
        return "Session#%d" % self.serial

@recorded
def GetProtocolObject(O, protocol, login, route):
    O.append(Session(protocol, login, route))
    return 0

@recorded
def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    kept.append(handle)
    return 0

# Notifies every identity the script was ever given, live or not.
@recorded
def SendRawCmd(S, command):
    for h in kept:
        ZYProtocol.notify(h, 2, b'for %d;' % h)
    return 0

def _answer(name):
    def function(*args):
        record(name, *args)
        for a in args:
            if isinstance(a, list) and not a:
                a.append(True if name in ('Delete', 'Rmdir', 'IsPathExist', 'Get', 'Put', 'Rename') else b'ok')
        return 0
    return function

for _name in ['Login', 'SendCmd', 'Destroy', 'SendCmd4ftpSftp', 'Ascii', 'Binary', 'Pwd', 'GetDefaultOutputDir',
              'System', 'Cd', 'Dir', 'Ls', 'Mkdir', 'Help', 'RemoteHelp', 'Delete', 'Rmdir', 'IsPathExist', 'Get',
              'Put', 'Rename', 'List', 'GetFileSize', 'GetDownloadSize', 'Download', 'StopDownload',
              'DestroyHttpObj']:
    globals()[_name] = _answer(_name)

class Download:
    def __init__(self):
        self.serial = next(_serials)
    def __repr__(self):
        return "Download#%d" % self.serial

@recorded
def GetHttpObject(O, *args):
    O.append(Download())
    return 0
)PY";

class Handles : public LibraryHost {
protected:
    void SetUp() override {
        LibraryHost::SetUp();
        // The import goes in front because SendRawCmd in the script calls ZYProtocol.notify.
        writeScript(std::string("import ZYProtocol\n") + kHandleScript);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed assertion, so the pointer is tested
        // before the call. The library is closed before the base class takes down its part.
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }
    // Login answers 0 only for the login that takes effect here; a second one on the same session
    // answers 2, which the tests use to see that a session is still alive and logged in.
    ProtocolSession* openLoggedIn(const char* protocol) {
        ProtocolSession* s = lib.GetProtocolObject(protocol, "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, false);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        return s;
    }
    // The number of script calls recorded so far.
    size_t recorded() const { return calls().size(); }
};

// One export called with a handle: true when it gave its failure value.
struct SessionExport {
    const char* name;
    // Makes the call and compares the answer with the failure value of that export. The last error
    // is left for the caller to read, which has to happen before another library call.
    std::function<bool(Exports&, ProtocolSession*)> failed;
};

// Every export that takes a session handle, each with the check of its failure value.
std::vector<SessionExport> sessionExports() {
    // Static because the lambdas name it without a capture and run after this function has
    // returned.
    static const char* a1 = "a";
    // The failure values differ: 1 for Login, 3 for SendRawCmd, null or false for the others.
    // Destory returns nothing, so its entry reports true each time and only the last error judges
    // it.
    return {
        {"Login", [](Exports& l, ProtocolSession* s) { return l.Login(s) == 1; }},
        {"SendCmd", [](Exports& l, ProtocolSession* s) { return !l.SendCmd(s, "c", 0, 0, &a1, 1, nullptr, 0, &a1, 1); }},
        {"SendRawCmd", [](Exports& l, ProtocolSession* s) { return l.SendRawCmd(s, "raw") == 3; }},
        {"RecvCmdMsg", [](Exports& l, ProtocolSession* s) { return !l.RecvCmdMsg(s); }},
        {"SendCmd4ftpsftp", [](Exports& l, ProtocolSession* s) { return !l.SendCmd4ftpsftp(s, "NOOP"); }},
        {"Ascii", [](Exports& l, ProtocolSession* s) { return !l.Ascii(s); }},
        {"Binary", [](Exports& l, ProtocolSession* s) { return !l.Binary(s); }},
        {"Pwd", [](Exports& l, ProtocolSession* s) { return !l.Pwd(s); }},
        {"GetDefaultOutputDir", [](Exports& l, ProtocolSession* s) { return !l.GetDefaultOutputDir(s); }},
        {"System", [](Exports& l, ProtocolSession* s) { return !l.System(s); }},
        {"Cd", [](Exports& l, ProtocolSession* s) { return !l.Cd(s, "/"); }},
        {"Dir", [](Exports& l, ProtocolSession* s) { return !l.Dir(s, "/"); }},
        {"Ls", [](Exports& l, ProtocolSession* s) { return !l.Ls(s, "/"); }},
        {"Mkdir", [](Exports& l, ProtocolSession* s) { return !l.Mkdir(s, "/d"); }},
        {"Help", [](Exports& l, ProtocolSession* s) { return !l.Help(s, "x"); }},
        {"RemoteHelp", [](Exports& l, ProtocolSession* s) { return !l.RemoteHelp(s, "x"); }},
        {"Delete", [](Exports& l, ProtocolSession* s) { return !l.Delete(s, "/f"); }},
        {"RmDir", [](Exports& l, ProtocolSession* s) { return !l.RmDir(s, "/d"); }},
        {"IsPathExist", [](Exports& l, ProtocolSession* s) { return !l.IsPathExist(s, "/f"); }},
        {"Get", [](Exports& l, ProtocolSession* s) { return !l.Get(s, "/r", "/l"); }},
        {"Put", [](Exports& l, ProtocolSession* s) { return !l.Put(s, "/l", "/r"); }},
        {"Rename", [](Exports& l, ProtocolSession* s) { return !l.Rename(s, "/a", "/b"); }},
        {"List", [](Exports& l, ProtocolSession* s) { return !l.List(s, "/"); }},
        {"Destory", [](Exports& l, ProtocolSession* s) { l.Destory(s); return true; }},
    };
}

// Every export that takes an HTTP handle; each answers -1 on failure.
std::vector<std::pair<const char*, std::function<int(Exports&, HttpObject*)>>> httpExports() {
    // DestoryHttpObj returns no value; the comma expression supplies -1 so that it fits the common
    // check, and the last error alone decides.
    return {
        {"GetFileSize", [](Exports& l, HttpObject* h) { return l.GetFileSize(h); }},
        {"GetDownloadSize", [](Exports& l, HttpObject* h) { return l.GetDownloadSize(h); }},
        {"Download", [](Exports& l, HttpObject* h) { return l.Download(h, "/nonexistent/x", ""); }},
        {"StopDownload", [](Exports& l, HttpObject* h) { return l.StopDownload(h); }},
        {"DestoryHttpObj", [](Exports& l, HttpObject* h) { return l.DestoryHttpObj(h), -1; }},
    };
}

}  // namespace

TEST_F(Handles, AStaleSessionHandleIsRefusedByEveryExportAndNeverReachesTheNewSession) {
    const std::vector<SessionExport> exports = sessionExports();
    // Many of these exports are file commands, which a telnet session turns away with code 0.
    // Getting LIBERR_BAD_HANDLE for telnet as well shows that the handle is judged before the
    // protocol.
    for (const char* protocol : {"ftp", "telnet"}) {
        SCOPED_TRACE(protocol);
        ProtocolSession* stale = openLoggedIn(protocol);
        lib.Destory(stale);
        ASSERT_EQ(lib.GetLibLastError(), 0);
        // Objects of the same size made right after the old one's end: an address-based handle
        // would be the old one again here.
        ProtocolSession* fresh = openLoggedIn(protocol);
        ASSERT_NE(fresh, stale);
        for (const SessionExport& e : exports) {
            SCOPED_TRACE(e.name);
            // Taken anew for each export, so a call that slips through is reported under the name
            // in the trace.
            const size_t before = recorded();
            EXPECT_TRUE(e.failed(lib, stale));
            EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
            EXPECT_EQ(recorded(), before) << "the stale handle reached the script";
        }
        // The fresh session is untouched: still logged in, still registered.
        EXPECT_EQ(lib.Login(fresh), 2);
        lib.Destory(fresh);
        EXPECT_EQ(lib.GetLibLastError(), 0);
    }
}

TEST_F(Handles, ANotifyForAnEndedSessionNeverLandsInTheNextOne) {
    // While a session is opened the script is given its handle and puts it in kept. Both
    // identities are in that list by the time SendRawCmd runs, the old one first.
    ProtocolSession* old = openLoggedIn("telnet");
    lib.Destory(old);
    ProtocolSession* fresh = openLoggedIn("telnet");
    // The script notifies the old identity and the new one.
    ASSERT_EQ(lib.SendRawCmd(fresh, "go"), 0);
    // One receive is enough to tell: the notice for the old handle is sent first, so had it landed
    // here the text would contain or be "for <old>;".
    CmdResult* got = lib.RecvCmdMsg(fresh);
    ASSERT_NE(got, nullptr);
    const std::string text(got->text, static_cast<size_t>(got->length));
    lib.DelelteCmdResult(got);
    // The number the script was given is the handle value the host holds, so the expected text can
    // be built from the pointer itself.
    EXPECT_EQ(text, "for " + std::to_string(reinterpret_cast<uintptr_t>(fresh)) + ";");
    lib.Destory(fresh);
}

TEST_F(Handles, AStaleHttpHandleIsRefusedByEveryExportAndNeverReachesTheNewObject) {
    HttpObject* stale = lib.GetHttpObject("http://h/f", "", "", 0, 0);
    ASSERT_NE(stale, nullptr);
    lib.DestoryHttpObj(stale);
    ASSERT_EQ(lib.GetLibLastError(), 0);
    // Created with the same arguments as the ended object, so only the handle can tell the two
    // apart.
    HttpObject* fresh = lib.GetHttpObject("http://h/f", "", "", 0, 0);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh, stale);
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // The calls capture stale by reference and run in the loop below, where the record count is
    // taken around each of them.
    const Case cases[] = {
        {"GetFileSize", [&] { return lib.GetFileSize(stale); }},
        {"GetDownloadSize", [&] { return lib.GetDownloadSize(stale); }},
        {"Download", [&] { return lib.Download(stale, "/tmp/x", ""); }},
        {"StopDownload", [&] { return lib.StopDownload(stale); }},
        {"DestoryHttpObj", [&] { return lib.DestoryHttpObj(stale), -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = recorded();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        EXPECT_EQ(recorded(), before) << "the stale handle reached the script";
    }
    lib.DestoryHttpObj(fresh);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(calls().back().name, "DestroyHttpObj");
    // Serials come from one counter in the script. This test opens no session, so the ended object
    // is number 1 and the new one number 2; the last recorded call must be the release of number
    // 2.
    EXPECT_EQ(calls().back().args, std::vector<std::string>{"list=[Download#2]"});
}

// Made-up values, handles of ended objects and handles of the other kind (a record, a session
// given as an HTTP object and back) are refused with LIBERR_BAD_HANDLE by every export, a million times over,
// and never followed: nothing reaches the script, and the live objects are untouched.
TEST_F(Handles, AMillionMadeUpEndedAndWrongKindHandlesAreAllRefused) {
    ProtocolSession* live = openLoggedIn("ftp");
    HttpObject* liveHttp = lib.GetHttpObject("http://h/f", "", "", 0, 0);
    ASSERT_NE(liveHttp, nullptr);
    ProtocolSession* ended = openLoggedIn("telnet");
    lib.Destory(ended);
    HttpObject* endedHttp = lib.GetHttpObject("http://h/g", "", "", 0, 0);
    lib.DestoryHttpObj(endedHttp);
    // A result record gives an address that is real memory of the library but not a handle. It
    // stays allocated through the loop, because its address is passed in again and again.
    CmdResult* record = lib.Pwd(live);
    ASSERT_NE(record, nullptr);
    // Read after the whole setup, Pwd included, so any later growth comes from a handle that
    // should have been refused.
    const size_t before = recorded();

    // The fixed seed and the plain remainders below repeat the same choice of kinds and exports in
    // each run. The handle values taken from live objects may still differ.
    std::mt19937_64 random(20261222);
    // Turns a kind from 0 to 6 into a value. For session exports kind 6 is the live HTTP handle;
    // the HTTP branch replaces it with the live session, so that it too gets the other kind.
    const auto handleValue = [&](int kind) -> uintptr_t {
        switch (kind) {
            case 0: return random();                                   // any 64 bits
            case 1: return random() % 4096;                            // small numbers, 0 among them
            case 2: return reinterpret_cast<uintptr_t>(record);        // a record's address
            case 3: return reinterpret_cast<uintptr_t>(ended);         // ended objects
            case 4: return reinterpret_cast<uintptr_t>(endedHttp);
            // Adds 1 to 64, so the live session itself is not produced.
            case 5: return reinterpret_cast<uintptr_t>(live) + 1 + random() % 64;  // near a live one
            default: return reinterpret_cast<uintptr_t>(liveHttp);     // the other kind
        }
    };
    const std::vector<SessionExport> sessions = sessionExports();
    const auto https = httpExports();
    long refused = 0;
    for (int i = 0; i < 1000000; ++i) {
        const int kind = static_cast<int>(random() % 7);
        // Even rounds go to the session exports and odd ones to the HTTP exports, half a million
        // each.
        if (i % 2 == 0) {
            const SessionExport& e = sessions[random() % sessions.size()];
            const uintptr_t value = handleValue(kind);
            // A random value could happen to be the live handle, and the call would then rightly
            // succeed or even end the session. Such a round is skipped and not counted.
            if (value == reinterpret_cast<uintptr_t>(live)) continue;
            const bool failed = e.failed(lib, reinterpret_cast<ProtocolSession*>(value));
            const int code = lib.GetLibLastError();
            if (!failed || code != LIBERR_BAD_HANDLE) {
                ADD_FAILURE() << e.name << " with " << value << " answered " << code;
                // Leaves the loop at the first wrong answer, so one fault does not print up to a
                // million failures.
                break;
            }
        } else {
            const auto& e = https[random() % https.size()];
            const uintptr_t value = kind == 6 ? reinterpret_cast<uintptr_t>(live) : handleValue(kind);
            // Kind 5 picks values just above the live session, and a random value can be anything,
            // so the live HTTP handle has to be ruled out here as well.
            if (value == reinterpret_cast<uintptr_t>(liveHttp)) continue;
            const int answer = e.second(lib, reinterpret_cast<HttpObject*>(value));
            const int code = lib.GetLibLastError();
            if (answer != -1 || code != LIBERR_BAD_HANDLE) {
                ADD_FAILURE() << e.first << " with " << value << " answered " << answer << ", " << code;
                break;
            }
        }
        ++refused;
    }
    // Leaves room for skipped rounds but fails if the loop ended early or skipped more than a
    // tenth.
    EXPECT_GT(refused, 900000);
    EXPECT_EQ(recorded(), before) << "a refused handle reached the script";
    // Released only now; the record must have survived being passed as a handle throughout the
    // loop.
    lib.DelelteCmdResult(record);
    // The live objects are used once more: the session is still logged in (2), and both handles
    // are still accepted for their own release.
    EXPECT_EQ(lib.Login(live), 2);
    lib.Destory(live);
    lib.DestoryHttpObj(liveHttp);
    EXPECT_EQ(lib.GetLibLastError(), 0);
}
