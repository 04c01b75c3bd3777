// Sessions through the exports: guards, creation, login, commands, teardown.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

// Drives the session exports against a recording Python script and checks three things: the
// returned value, the last error and the calls the script received. Tests usually call start(),
// get handles from open() or openLoggedIn(), and then read the record through argsOf() and
// count(). GetLibLastError clears the code it returns, so a test reads it right after the call it
// belongs to. The record outlives a restart of the library, so tests that start it several times
// compare counts before and after or delete calls.log.
class Sessions : public LibraryHost {
protected:
    // Starts the library with the session script plus `extra` (which may redefine functions).
    void start(const std::string& extra = "") {
        // The extra text comes last, so a def in it replaces the function of the same name from
        // the session script, and a del removes it.
        writeScript(std::string(kSessionScript) + extra);
        load();
        // A failed ASSERT here returns from start() only; the calling test goes on.
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    // A route id of -1 means none. With noObserver set, the library does not call
    // SetProtocolObjectObserver, which also keeps GetProtocolObject the last recorded call.
    ProtocolSession* open(const char* protocol, bool noObserver = false) {
        return lib.GetProtocolObject(protocol, "host", "22", "user", "secret", nullptr, nullptr, -1, nullptr, 0, nullptr,
                                     noObserver);
    }
    ProtocolSession* openLoggedIn(const char* protocol, bool noObserver = false) {
        ProtocolSession* s = open(protocol, noObserver);
        // EXPECT is used because the fatal ASSERT macros need a function returning void; a null
        // session therefore still reaches Login, which refuses it.
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        return s;
    }
    CmdResult* sendCmd(ProtocolSession* s, const char* command) {
        return lib.SendCmd(s, command, 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
    }
    // The text of a result, released.
    std::string take(CmdResult* r) {
        EXPECT_NE(r, nullptr);
        // A missing result gives a marker text, so the caller's comparison fails instead of the
        // test crashing.
        if (!r) return "<null>";
        // The length comes from the record and not from a terminator, so zero bytes inside the
        // text are kept. The block still has a terminator after its last byte, which length does
        // not count.
        std::string text(r->text, static_cast<size_t>(r->length));
        EXPECT_EQ(r->text[r->length], '\0');
        lib.DelelteCmdResult(r);
        return text;
    }
    // The arguments of the only recorded call of `name`.
    std::vector<std::string> argsOf(const std::string& name) {
        // With no recorded call the returned list is empty, and with several it holds the
        // arguments of the last; both are reported as failures by the check on seen.
        std::vector<std::string> found;
        int seen = 0;
        for (const Call& c : calls())
            if (c.name == name) found = c.args, ++seen;
        EXPECT_EQ(seen, 1) << name;
        return found;
    }
    // Counts over the whole record, including calls made before a restart of the library.
    int count(const std::string& name) {
        int n = 0;
        for (const Call& c : calls()) n += c.name == name;
        return n;
    }
};

// The script receives a session handle as a plain integer, and the record writes an integer as
// "int=" with its decimal digits.
std::string handleText(const void* handle) { return "int=" + std::to_string(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

// Runs the same refusals in two states. The start and stop at the end of the first pass bring the
// library into the state that the second pass checks.
TEST_F(Sessions, ExportsRefuseAnUninitialisedLibrary) {
    writeScript(kSessionScript);
    load();
    int local = 0;
    // The address of a local variable serves as a handle that the library never issued.
    auto* anyHandle = reinterpret_cast<ProtocolSession*>(&local);
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "before InitializeLib" : "after UninitializeLib");
        EXPECT_EQ(open("ssh"), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
        // The second read gives 0 because the first one cleared the code.
        EXPECT_EQ(lib.GetLibLastError(), 0);
        LoginParams params{};
        params.version = 1;
        params.protocol = "ssh";
        EXPECT_EQ(lib.GetProtocolObjectEx(&params), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
        // A null block is turned down before the library's state is looked at, so no code is set.
        EXPECT_EQ(lib.GetProtocolObjectEx(nullptr), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), 0);
        // Login tells the uninitialised state by its own status 5 and sets no code, unlike
        // SendRawCmd, which gives both status 2 and a code.
        EXPECT_EQ(lib.Login(anyHandle), 5);
        EXPECT_EQ(lib.GetLibLastError(), 0);
        EXPECT_EQ(lib.SendRawCmd(anyHandle, "x"), 2);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
        EXPECT_EQ(sendCmd(anyHandle, "x"), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
        EXPECT_EQ(lib.RecvCmdMsg(anyHandle), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
        // Destory reports an unknown handle here, not an uninitialised library.
        lib.Destory(anyHandle);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);

        // GetLibVersion leaves a code in place; DelelteCmdResult(NULL) clears it.
        EXPECT_EQ(open("ssh"), nullptr);
        char version[8];
        lib.GetLibVersion(version, sizeof version);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
        // Sets the code again, since the read above cleared it and the next check needs one to be
        // cleared.
        EXPECT_EQ(open("ssh"), nullptr);
        lib.DelelteCmdResult(nullptr);
        EXPECT_EQ(lib.GetLibLastError(), 0);

        ASSERT_EQ(lib.InitializeLib(), 0);
        ASSERT_NE(lib.UninitializeLib(), 0);
    }
    // None of the refused calls got as far as the script, in either state.
    EXPECT_EQ(count("GetProtocolObject"), 0);
}

TEST_F(Sessions, TheLastErrorIsOneValueForTheWholeProcess) {
    writeScript(kSessionScript);
    load();
    // The failing call runs on another thread and the code is read on this one. A code kept per
    // thread would read 0 here.
    onThread([&] { EXPECT_EQ(open("ssh"), nullptr); });
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

TEST_F(Sessions, HandlesFromBeforeUninitializeAreRefused) {
    start();
    ProtocolSession* s = openLoggedIn("telnet");
    ASSERT_NE(lib.UninitializeLib(), 0);
    // A stopped library answers 5 without a code. Once it runs again, the same handle gives 1 with
    // LIBERR_BAD_HANDLE, so the two reasons stay distinguishable.
    EXPECT_EQ(lib.Login(s), 5);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(sendCmd(s, "x"), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
    lib.Destory(s);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    // Still refused after a new start: the handle was never issued by this runtime.
    ASSERT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(lib.Login(s), 1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    EXPECT_EQ(lib.RecvCmdMsg(s), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
}

TEST_F(Sessions, HandlesThatWereNeverIssuedAreRefusedWithoutBeingFollowed) {
    start();
    int local = 0;
    ProtocolSession* destroyed = open("ssh");
    lib.Destory(destroyed);
    ASSERT_EQ(lib.GetLibLastError(), 0);
    // Four kinds of bad handle: null, an address that would crash if it were read, readable memory
    // that is no session, and a handle that was valid until its Destory. They have to be told
    // apart from live sessions by the address alone.
    for (ProtocolSession* bad : {static_cast<ProtocolSession*>(nullptr), reinterpret_cast<ProtocolSession*>(uintptr_t{0x10}),
                                 reinterpret_cast<ProtocolSession*>(&local), destroyed}) {
        EXPECT_EQ(lib.Login(bad), 1);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        EXPECT_EQ(sendCmd(bad, "x"), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        EXPECT_EQ(lib.SendRawCmd(bad, "x"), 3);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        EXPECT_EQ(lib.RecvCmdMsg(bad), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        lib.Destory(bad);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    }
    // The one call is from the valid Destory at the top; the refused ones did not reach the
    // script.
    EXPECT_EQ(count("Destroy"), 1);
}

TEST_F(Sessions, ProtocolNamesAreNormalisedOrRefused) {
    start();
    struct Case {
        const char* given;
        const char* stored;  // null: refused
    };
    // Letter case is folded, but nothing is trimmed or cut: a space on either side, an added
    // digit, an empty text, null and a name with non-ASCII bytes are refused.
    for (const Case& c : {Case{"SSH", "ssh"}, Case{"Telnet", "telnet"}, Case{"fTp", "ftp"}, Case{"SFTP", "sftp"},
                          Case{"mml", "mml"}, Case{"WMI", "wmi"}, Case{" ssh", nullptr}, Case{"ssh ", nullptr},
                          Case{"ssh2", nullptr}, Case{"", nullptr}, Case{nullptr, nullptr}, Case{"s\xc5\xa0h", nullptr}}) {
        SCOPED_TRACE(c.given ? c.given : "NULL");
        // Every login value is null, which does not prevent creation. The observer is turned off
        // so that the last recorded call is GetProtocolObject, whose second argument is the
        // protocol name.
        ProtocolSession* s = lib.GetProtocolObject(c.given, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, true);
        if (c.stored) {
            EXPECT_NE(s, nullptr);
            EXPECT_EQ(lib.GetLibLastError(), 0);
            EXPECT_EQ(calls().back().args[1], std::string("str='") + c.stored + "'");
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_PROTOCOL);
        }
    }
    // Six of the names above are accepted; the refused ones are turned down before the script is
    // called.
    EXPECT_EQ(count("GetProtocolObject"), 6);
}

TEST_F(Sessions, LoginValuesReachTheScriptInOrderWithTheirTypes) {
    // The replacement function writes the login dictionary as a list of pairs under the name
    // 'keys', which makes the order of its entries visible to the test.
    start("\n@recorded\ndef GetProtocolObject(O, protocol, login, route):\n"
          "    record('keys', list(login.items()))\n    O.append(Session(protocol, login, route))\n    return 0\n");
    ASSERT_NE(lib.GetProtocolObject2("ssh", "h", "2222", "u", "", "su", "sp", 7, nullptr, 0, "plug", true, 3, "key", "kp"),
              nullptr);
    // Texts arrive as bytes while the port and the two numbers are ints. The empty password is
    // kept as b'': an empty text is a value, and only a null one is left out.
    EXPECT_EQ(argsOf("keys")[0],
              "list=[('host', b'h'), ('port', 2222), ('username', b'u'), ('password', b''), ('suusername', b'su'), "
              "('supassword', b'sp'), ('strPluginName', b'plug'), ('nMultihopRouteID', 7), ('loginorder', 3), "
              "('sshkeyfile', b'key'), ('sshkeypwd', b'kp')]");
}

TEST_F(Sessions, AbsentLoginValuesAreLeftOut) {
    start("\n@recorded\ndef GetProtocolObject(O, protocol, login, route):\n"
          "    record('keys', list(login.items()))\n    O.append(Session(protocol, login, route))\n    return 0\n");
    // GetProtocolObject: login order 1 and never an ssh key.
    ASSERT_NE(lib.GetProtocolObject("telnet", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, -1, nullptr, 0, nullptr,
                                    true),
              nullptr);
    // A route id of 0 is passed on, whereas -1 in the call above leaves the entry out.
    ASSERT_NE(lib.GetProtocolObject("telnet", "h", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, true),
              nullptr);
    std::vector<std::string> seen;
    for (const Call& c : calls())
        if (c.name == "keys") seen.push_back(c.args[0]);
    EXPECT_EQ(seen, (std::vector<std::string>{"list=[('loginorder', 1)]",
                                              "list=[('host', b'h'), ('nMultihopRouteID', 0), ('loginorder', 1)]"}));
}

TEST_F(Sessions, BlockCreationSendsTheSameValuesAndTheSwitchUserList) {
    start("\n@recorded\ndef GetProtocolObject(O, protocol, login, route):\n"
          "    record('keys', list(login.items()), route)\n    O.append(Session(protocol, login, route))\n    return 0\n");
    // The second entry has no user name; it reaches the script as an empty text, so the pairs keep
    // their shape.
    SuCredential first{"root", "pw1"}, second{nullptr, "pw2"};
    SuCredential* su[] = {&first, &second};
    RouteHop hop{"a", "b", "c", "d", 9};
    RouteHop* hops[] = {&hop};
    LoginParams p{};
    p.version = 1;
    p.protocol = "Ssh";
    p.host = "h";
    p.port = "22.9";
    p.username = "u";
    p.loginorder = 2;
    // Leaving the route id out does not drop the hops: the route is still handed over as its own
    // argument.
    p.nMultihopRouteID = -1;
    p.routeHops = hops;
    p.routeHopCount = 1;
    p.suCount = 2;
    p.suList = su;
    ProtocolSession* s = lib.GetProtocolObjectEx(&p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    const auto args = argsOf("keys");
    EXPECT_EQ(args[0],
              "list=[('host', b'h'), ('port', 22), ('username', b'u'), ('loginorder', 2), "
              "('sulist', [(b'root', b'pw1'), (b'', b'pw2')])]");
    // The hop's five fields become six values, because the third text is given twice.
    EXPECT_EQ(args[1], "list=[[b'a', b'b', b'c', b'c', b'd', 9]]");

    // Without switch users a block still sends an empty 'sulist', while sessions made from
    // separate arguments have no such entry at all.
    p.suCount = 0;
    p.routeHopCount = 0;
    ASSERT_NE(lib.GetProtocolObjectEx(&p), nullptr);
    // The decorator records a call before running its body, so the last record is the 'keys' one
    // written inside.
    EXPECT_NE(calls().back().args[0].find("('sulist', [])"), std::string::npos);
    // A block session never has an observer.
    EXPECT_EQ(count("SetProtocolObjectObserver"), 0);
}

TEST_F(Sessions, BlockVersionIsCheckedBeforeTheProtocol) {
    start();
    LoginParams p{};
    // The protocol is wrong from the start, so the code shows which check came first: the version
    // is reported until it is 1, and then the protocol.
    p.protocol = "nonsense";
    for (int version : {0, 2, -1}) {
        p.version = version;
        EXPECT_EQ(lib.GetProtocolObjectEx(&p), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_PARAM_VERSION);
    }
    p.version = 1;
    EXPECT_EQ(lib.GetProtocolObjectEx(&p), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_PROTOCOL);
    EXPECT_EQ(count("GetProtocolObject"), 0);
}

TEST_F(Sessions, PortTextsAreReadAsNumbers) {
    start("\n@recorded\ndef GetProtocolObject(O, protocol, login, route):\n"
          "    record('port', login.get('port', 'absent'))\n    O.append(Session(protocol, login, route))\n    return 0\n");
    struct Case {
        const char* text;
        const char* seen;
    };
    // The number is read from the front: leading spaces are skipped and reading stops at the first
    // character that does not fit, so "22.9" gives 22 and "-1.5" gives -1. Text without a number
    // gives 0, and 99999999999 is held at the largest 32-bit int. A null port leaves the entry
    // out, which the script shows as 'absent'.
    const Case cases[] = {{"22", "int=22"},       {"22.9", "int=22"}, {"  8080", "int=8080"},
                          {"ssh", "int=0"},       {"", "int=0"},      {"-1.5", "int=-1"},
                          {"99999999999", "int=2147483647"},          {nullptr, "str='absent'"}};
    for (const Case& c : cases)
        ASSERT_NE(lib.GetProtocolObject("ssh", nullptr, c.text, nullptr, nullptr, nullptr, nullptr, -1, nullptr, 0, nullptr, true),
                  nullptr);
    std::vector<std::string> seen;
    for (const Call& call : calls())
        if (call.name == "port") seen.push_back(call.args[0]);
    // One record per case in the same order; the sizes have to match before the loop pairs them by
    // index.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].seen) << (cases[i].text ? cases[i].text : "NULL");
}

TEST_F(Sessions, RouteEntriesCarryTheirThirdTextTwice) {
    start();
    // The second hop has null texts, which become empty ones, and a negative number, which is
    // passed unchanged.
    RouteHop one{"t0", "t1", "t2", "t3", 1}, two{nullptr, "", "x", nullptr, -4};
    RouteHop* hops[] = {&one, &two};
    ASSERT_NE(lib.GetProtocolObject("ssh", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5, hops, 2, nullptr, true),
              nullptr);
    EXPECT_EQ(argsOf("GetProtocolObject")[3],
              "list=[[b't0', b't1', b't2', b't2', b't3', 1], [b'', b'', b'x', b'x', b'', -4]]");
    // A count of 0 never reads the array.
    ASSERT_NE(lib.GetProtocolObject("ssh", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5,
                                    reinterpret_cast<RouteHop**>(uintptr_t{0x8}), 0, nullptr, true),
              nullptr);
    EXPECT_EQ(calls().back().args[3], "list=[]");
}

TEST_F(Sessions, ObserversAreRegisteredForTheProtocolsThatReceiveText) {
    start();
    struct Case {
        const char* protocol;
        bool noObserver;
        bool registered;
    };
    // The four protocols other than ftp and sftp get an observer unless the host declines it. An
    // ftp or sftp session gets none even when the host did not decline.
    for (const Case& c : {Case{"telnet", false, true}, Case{"ssh", false, true}, Case{"mml", false, true},
                          Case{"wmi", false, true}, Case{"ftp", false, false}, Case{"sftp", false, false},
                          Case{"ssh", true, false}, Case{"telnet", true, false}}) {
        SCOPED_TRACE(std::string(c.protocol) + (c.noObserver ? " without observer" : ""));
        const int before = count("SetProtocolObjectObserver");
        ProtocolSession* s = open(c.protocol, c.noObserver);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(lib.GetLibLastError(), 0);
        ASSERT_EQ(count("SetProtocolObjectObserver") - before, c.registered ? 1 : 0);
        if (c.registered) {
            // Registration follows creation, so it is the last recorded call. The script gets the
            // session object in a list and the same handle value that the host holds.
            const Call call = calls().back();
            EXPECT_EQ(call.args[0], "list=[Session(" + std::string(c.protocol) + ")]");
            EXPECT_EQ(call.args[1], handleText(s));
        }
    }
}

TEST_F(Sessions, ObserverFailureStillGivesAHandle) {
    // Both ways a registration can fail are tried: an exception and an answer that is not an int.
    // The session exists by then, so the host gets its handle together with the error code, and
    // Login still works.
    for (const char* body : {"def SetProtocolObjectObserver(S, h):\n    raise RuntimeError()",
                             "def SetProtocolObjectObserver(S, h):\n    return None"}) {
        start(std::string("\n") + body + "\n");
        ProtocolSession* s = open("telnet");
        ASSERT_NE(s, nullptr) << body;
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED) << body;
        EXPECT_EQ(lib.Login(s), 0);
        ASSERT_NE(lib.UninitializeLib(), 0);
        // Each pass needs a newly loaded library, because start() writes a different script.
        unload();
    }
}

TEST_F(Sessions, CreationOutcomesFollowTheScriptAnswer) {
    struct Case {
        const char* body;
        bool handle;
        int code;
    };
    // A handle needs an int status of 0 and an object in the list. Another int, or 0 with an empty
    // list, gives null without a code, as the script itself declined. An exception, a missing
    // function, a float, None or 2**40, which exceeds 32 bits, is a script failure. Python's bool
    // is a kind of int, so True counts as 1 and is a refusal, while False counts as 0 and
    // succeeds.
    const Case cases[] = {
        {"def GetProtocolObject(O, p, l, r):\n    O.append(1)\n    return 3", false, 0},
        {"def GetProtocolObject(O, p, l, r):\n    return 0", false, 0},
        {"def GetProtocolObject(O, p, l, r):\n    raise ValueError()", false, LIBERR_SCRIPT_FAILED},
        {"def GetProtocolObject(O, p, l, r):\n    O.append(1)\n    return None", false, LIBERR_SCRIPT_FAILED},
        {"def GetProtocolObject(O, p, l, r):\n    O.append(1)\n    return 2**40", false, LIBERR_SCRIPT_FAILED},
        {"def GetProtocolObject(O, p, l, r):\n    O.append(1)\n    return 1.0", false, LIBERR_SCRIPT_FAILED},
        {"del GetProtocolObject", false, LIBERR_SCRIPT_FAILED},
        {"def GetProtocolObject(O, p, l, r):\n    O.append(1)\n    return True", false, 0},
        {"def GetProtocolObject(O, p, l, r):\n    O.append(1)\n    return False", true, 0},
    };
    for (const Case& c : cases) {
        start(std::string("\n") + c.body + "\n");
        // Without an observer, the code read below can only come from the creation itself.
        ProtocolSession* s = open("ssh", true);
        EXPECT_EQ(s != nullptr, c.handle) << c.body;
        EXPECT_EQ(lib.GetLibLastError(), c.code) << c.body;
        ASSERT_NE(lib.UninitializeLib(), 0);
        unload();
    }
}

TEST_F(Sessions, TheLastObjectOfTheOutputListBecomesTheSession) {
    start("\n@recorded\ndef GetProtocolObject(O, p, l, r):\n    O.append('first')\n    O.append('second')\n    return 0\n");
    ProtocolSession* s = open("ssh", true);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(lib.Login(s), 0);
    // Login is handed the script object kept for the session, so its argument shows which of the
    // two was taken.
    EXPECT_EQ(argsOf("Login")[0], "list=['second']");
}

TEST_F(Sessions, LoginOutcomes) {
    start();
    ProtocolSession* ok = open("ssh");
    EXPECT_EQ(lib.Login(ok), 0);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(lib.Login(ok), 2);  // logged in already: the script is not asked
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(count("Login"), 1);
    ASSERT_NE(lib.UninitializeLib(), 0);
    unload();
    // The record is deleted so that the Login counts below start from zero.
    std::remove((folder() + "/calls.log").c_str());

    struct Case {
        const char* answer;
        int result;
        int code;
        bool loggedIn;
    };
    // An int from the script becomes Login's result unchanged, negative ones included. An
    // exception or an answer of another type becomes 6 with a code.
    for (const Case& c : {Case{"7", 7, LIBERR_NONE, false}, Case{"'raise'", 6, LIBERR_SCRIPT_FAILED, false},
                          Case{"None", 6, LIBERR_SCRIPT_FAILED, false}, Case{"'text'", 6, LIBERR_SCRIPT_FAILED, false},
                          Case{"-3", -3, LIBERR_NONE, false}}) {
        // The answer is pasted into the script as a Python expression; the text 'raise' makes the
        // function throw instead of returning it.
        start(std::string("\n@recorded\ndef Login(S):\n    a = ") + c.answer +
              "\n    if a == 'raise': raise IOError()\n    return a\n");
        ProtocolSession* s = open("telnet");
        EXPECT_EQ(lib.Login(s), c.result) << c.answer;
        EXPECT_EQ(lib.GetLibLastError(), c.code) << c.answer;
        // Not logged in: commands are refused and Login may be repeated.
        EXPECT_EQ(sendCmd(s, "x"), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_LOGGED_IN);
        EXPECT_EQ(lib.Login(s), c.result);
        // Both attempts reached the script: a failed login is not remembered as an answer.
        EXPECT_EQ(count("Login"), 2) << c.answer;
        ASSERT_NE(lib.UninitializeLib(), 0);
        unload();
        std::remove((folder() + "/calls.log").c_str());
    }
}

TEST_F(Sessions, RawCommandOutcomes) {
    start("\nraw_answer = 0\n@recorded\ndef SendRawCmd(S, command):\n"
          "    if command == b'raise': raise IOError()\n    if command == b'none': return None\n    return 4 if command == b'four' else 0\n");
    struct Case {
        const char* protocol;
        bool noObserver;
        bool login;
        int result;
    };
    // The cases show the order of the checks. An ftp session gives 6 whether logged in or not, so
    // the protocol is checked before the login; mml and wmi give 6 too, although they have
    // observers. After that, 4 means not logged in and 5 means no observer.
    for (const Case& c : {Case{"ftp", false, false, 6}, Case{"ftp", false, true, 6}, Case{"sftp", false, true, 6},
                          Case{"mml", false, true, 6}, Case{"wmi", false, true, 6}, Case{"telnet", false, false, 4},
                          Case{"ssh", true, true, 5}, Case{"ssh", false, true, 0}, Case{"telnet", false, true, 0}}) {
        SCOPED_TRACE(c.protocol);
        ProtocolSession* s = open(c.protocol, c.noObserver);
        if (c.login) {
            ASSERT_EQ(lib.Login(s), 0);
        }
        EXPECT_EQ(lib.SendRawCmd(s, "go"), c.result);
        EXPECT_EQ(lib.GetLibLastError(), 0);
    }
    // Only the last two cases passed every check.
    EXPECT_EQ(count("SendRawCmd"), 2);
    ProtocolSession* s = openLoggedIn("ssh");
    // A status from the script is passed through, so 4 can also come from here and not just from a
    // missing login.
    EXPECT_EQ(lib.SendRawCmd(s, "four"), 4);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    // A call that raises or answers None gives 1, and the code tells this apart from a 1 returned
    // by the script.
    EXPECT_EQ(lib.SendRawCmd(s, "raise"), 1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    EXPECT_EQ(lib.SendRawCmd(s, "none"), 1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    // A block session never takes raw commands.
    LoginParams p{};
    p.version = 1;
    p.protocol = "ssh";
    ProtocolSession* block = lib.GetProtocolObjectEx(&p);
    ASSERT_EQ(lib.Login(block), 0);
    // The result is the same 5 as for a session opened without an observer.
    EXPECT_EQ(lib.SendRawCmd(block, "go"), 5);
}

TEST_F(Sessions, CommandArgumentsReachTheScript) {
    start();
    ProtocolSession* s = openLoggedIn("mml");
    const char* list1[] = {"a", nullptr, "c"};
    const char* list2[] = {"z"};
    // A null entry in the pattern list becomes an empty text, so the positions of the others do
    // not shift, and a null line end becomes CR LF. The output list is recorded as empty because
    // recording happens before the function adds to it. 0.5 is exact in binary, so the float is
    // written without rounding digits.
    EXPECT_EQ(take(lib.SendCmd(s, "show", 3, -4, list1, 3, nullptr, 0.5f, list2, 1)), "answer:show");
    EXPECT_EQ(argsOf("SendCmd"),
              (std::vector<std::string>{"list=[]", "list=[Session(mml)]", "bytes=b'show'", "int=3", "int=-4",
                                        "list=[b'a', b'', b'c']", "bytes=b'\\r\\n'", "float=0.5", "list=[b'z']"}));
    // Empty line end becomes CR LF, any other is kept; counts of 0 or less never read the arrays.
    const char** unreadable = reinterpret_cast<const char**>(uintptr_t{0x8});
    take(lib.SendCmd(s, "x", 0, 0, unreadable, 0, "", 0.0f, unreadable, -2));
    EXPECT_EQ(calls().back().args[5], "list=[]");
    EXPECT_EQ(calls().back().args[6], "bytes=b'\\r\\n'");
    EXPECT_EQ(calls().back().args[8], "list=[]");
    take(lib.SendCmd(s, "x", 0, 0, nullptr, 0, "\n", 0.0f, nullptr, 0));
    EXPECT_EQ(calls().back().args[6], "bytes=b'\\n'");
    // Every protocol takes commands once logged in.
    for (const char* protocol : {"ftp", "sftp", "telnet", "ssh", "wmi"}) EXPECT_EQ(take(sendCmd(openLoggedIn(protocol), "p")), "answer:p");
}

TEST_F(Sessions, CommandResultsAreConverted) {
    // The command text is itself a Python expression giving the status and the values to append,
    // so each case below carries its own script behaviour.
    start("\nimport sys\nanswer = None\n@recorded\ndef SendCmd(O, S, command, *rest):\n"
          "    status, values = eval(command)\n    O.extend(values)\n    return status\n");
    ProtocolSession* s = openLoggedIn("ssh");
    struct Case {
        const char* command;              // (status, values to append)
        std::optional<std::string> text;  // none: NULL result
        int code;
    };
    // With status 0 the last value counts, and one that is neither bytes nor str, such as None, 5
    // or a bytearray, gives an empty text. An empty list also gives an empty record, but with an
    // error code. Any other status gives null and a code. Expected texts with zero bytes are built
    // with a length, for example 6 + 1 + 5 = 12 for the first; without it they would end at the
    // zero byte.
    const Case cases[] = {
        {"(0, [b'plain'])", "plain", 0},
        {"(0, ['unicode text'])", "unicode text", 0},
        // Every byte, zero bytes included: the record carries the length.
        {"(0, [b'before\\x00after'])", std::string("before\0after", 12), 0},
        {"(0, ['before\\x00after'])", std::string("before\0after", 12), 0},
        {"(0, [b'\\x00'])", std::string("\0", 1), 0},
        {"(0, [b'end\\x00\\x00'])", std::string("end\0\0", 5), 0},
        {"(0, [None])", "", 0},
        {"(0, [5])", "", 0},
        {"(0, [b'a', b'b'])", "b", 0},
        {"(0, [])", "", LIBERR_SCRIPT_FAILED},
        {"(3, [b'x'])", std::nullopt, LIBERR_SCRIPT_FAILED},
        {"(None, [b'x'])", std::nullopt, LIBERR_SCRIPT_FAILED},
        {"(1.0, [b'x'])", std::nullopt, LIBERR_SCRIPT_FAILED},
        {"(0, [bytearray(b'x')])", "", 0},
    };
    for (const Case& c : cases) {
        CmdResult* r = sendCmd(s, c.command);
        // The code is read before take(), which makes a further library call.
        EXPECT_EQ(lib.GetLibLastError(), c.code) << c.command;
        if (c.text) {
            EXPECT_EQ(take(r), *c.text) << c.command;
        } else {
            EXPECT_EQ(r, nullptr) << c.command;
        }
    }
    // An empty text still comes as a one-byte block, never a null text.
    CmdResult* empty = sendCmd(s, "(0, [b''])");
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(empty->text, nullptr);
    // Length 0 with a non-null text: the block holds just the terminator.
    EXPECT_EQ(empty->length, 0);
    lib.DelelteCmdResult(empty);
    // A script call that raised leaves no error behind for the next call.
    EXPECT_EQ(sendCmd(s, "(raise_now, [])"), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    EXPECT_EQ(take(sendCmd(s, "(0, [b'clean'])")), "clean");
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

TEST_F(Sessions, TextOutsideTheLocaleBecomesQuestionMarks) {
    // The locale is set before start(), so it is in place when the library is loaded and
    // initialised.
    setenv("LC_ALL", "C", 1);
    start("\n@recorded\ndef SendCmd(O, S, command, *rest):\n    O.append('caf\\u00e9 \\u20ac!\\x00\\u00e9')\n    return 0\n");
    // One question mark stands for one character, not for one byte: the euro sign takes three
    // bytes in UTF-8 but leaves a single mark. The zero byte is kept, which makes 9 bytes in all.
    EXPECT_EQ(take(sendCmd(openLoggedIn("ssh"), "x")), std::string("caf? ?!\0?", 9));
}

TEST_F(Sessions, TextInAUtf8LocaleKeepsItsCharacters) {
    setenv("LC_ALL", "C.UTF-8", 1);
    start("\n@recorded\ndef SendCmd(O, S, command, *rest):\n    O.append('caf\\u00e9 \\u20ac!\\x00\\u00e9')\n    return 0\n");
    // The accented letter takes two bytes each time and the euro sign three: 3 + 2 + 1 + 3 + 1 + 1
    // + 2 = 13.
    EXPECT_EQ(take(sendCmd(openLoggedIn("ssh"), "x")), std::string("caf\xc3\xa9 \xe2\x82\xac!\0\xc3\xa9", 13));
}

TEST_F(Sessions, DestroyTellsTheScriptOnceWhateverTheLoginState) {
    start();
    ProtocolSession* fresh = open("ssh");
    ProtocolSession* logged = openLoggedIn("ftp");
    lib.Destory(fresh);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    lib.Destory(logged);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(count("Destroy"), 2);
    // The second Destory finds no session behind the handle and leaves the script alone.
    lib.Destory(logged);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    EXPECT_EQ(count("Destroy"), 2);
    ASSERT_NE(lib.UninitializeLib(), 0);
    // Shut-down has no session left to tear down, so the count stays at 2.
    EXPECT_EQ(count("Destroy"), 2);
}

TEST_F(Sessions, ConcurrentDestroysTellTheScriptOnce) {
    start();
    for (int round = 0; round < 20; ++round) {
        // The rounds alternate between a session that is logged in and one that is not, as both
        // must be torn down once.
        ProtocolSession* s = round % 2 ? openLoggedIn("telnet") : open("ssh");
        std::atomic<int> ready{0};
        std::vector<int> codes(4, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Every thread waits until all four have started, so that their Destory calls
                // overlap as much as possible.
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                lib.Destory(s);
                codes[t] = lib.GetLibLastError();  // one code per process: none or LIBERR_BAD_HANDLE from anyone
            });
        for (auto& t : threads) t.join();
        for (int code : codes) EXPECT_TRUE(code == LIBERR_NONE || code == LIBERR_BAD_HANDLE) << code;
        // With all threads joined the outcome is no longer a race: the handle has to be gone.
        lib.Destory(s);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    }
    // Twenty rounds with one teardown each; a session torn down twice would raise the count.
    EXPECT_EQ(count("Destroy"), 20);
}

TEST_F(Sessions, UninitializeTellsTheScriptOnlyAboutLoggedInSessions) {
    start("\n@recorded\ndef Destroy(S):\n    return 0\n");
    open("ssh");
    ProtocolSession* a = openLoggedIn("telnet");
    ProtocolSession* b = openLoggedIn("sftp");
    open("mml");
    lib.Destory(a);
    ASSERT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    std::vector<std::string> destroyed;
    for (const Call& c : calls())
        if (c.name == "Destroy") destroyed.push_back(c.args[0]);
    // The telnet session was reported by its own Destory and the sftp session by shut-down. The
    // ssh and mml sessions never logged in, so shut-down releases them without telling the script,
    // which an explicit Destory would have done.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"list=[Session(telnet)]", "list=[Session(sftp)]"}));
    (void)b;
}

TEST_F(Sessions, ScriptFailureInDestroyStillEndsTheSession) {
    start("\n@recorded\ndef Destroy(S):\n    raise RuntimeError('teardown')\n");
    ProtocolSession* s = openLoggedIn("ssh");
    lib.Destory(s);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    // The code reported the failed teardown, but the handle is invalid all the same, so a host has
    // nothing to retry.
    EXPECT_EQ(lib.Login(s), 1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    // This session is left open so that shut-down meets the same exception; it must still succeed.
    openLoggedIn("ssh");
    EXPECT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(count("Destroy"), 2);
}

TEST_F(Sessions, UninitializeReportsAFailedTeardownOfALoggedInSession) {
    // The session's host name picks what its teardown does.
    start("\n@recorded\ndef Destroy(S):\n"
          "    how = S[0].login['host']\n"
          "    if how == b'raise': raise RuntimeError('teardown')\n"
          "    return 'not a status' if how == b'text' else 1 if how == b'one' else 0\n");
    struct Case {
        const char* how;
        bool loggedIn;
        int code;
    };
    // What counts as a failure is an exception or an answer that is not an int. A status of 1 is a
    // valid answer and sets no code. In the last case the raising teardown is never run, because
    // shut-down does not tell the script about a session that was not logged in.
    for (const Case& c : {Case{"raise", true, LIBERR_SCRIPT_FAILED}, Case{"text", true, LIBERR_SCRIPT_FAILED},
                          Case{"one", true, LIBERR_NONE}, Case{"zero", true, LIBERR_NONE},
                          Case{"raise", false, LIBERR_NONE}}) {
        SCOPED_TRACE(std::string(c.how) + (c.loggedIn ? " logged in" : " not logged in"));
        // In the first pass the library already runs from start(), and in later ones this call
        // starts it again, so any answer but 1 is accepted.
        ASSERT_NE(lib.InitializeLib(), 1);
        ProtocolSession* s = lib.GetProtocolObject("ssh", c.how, "22", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, true);
        ASSERT_NE(s, nullptr);
        if (c.loggedIn) {
            ASSERT_EQ(lib.Login(s), 0);
        }
        // A session that ends cleanly after the failed one leaves the code as it is.
        ProtocolSession* later = openLoggedIn("telnet");
        // The record grows over all passes, so only the difference belongs to this one.
        const int before = count("Destroy");
        EXPECT_NE(lib.UninitializeLib(), 0);
        EXPECT_EQ(lib.GetLibLastError(), c.code);
        // The later session is logged in and counts every time; the first adds a call only if it
        // was logged in too.
        EXPECT_EQ(count("Destroy") - before, c.loggedIn ? 2 : 1);
        // Every session is gone all the same.
        for (ProtocolSession* gone : {s, later}) {
            lib.Destory(gone);
            EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        }
    }
}

TEST_F(Sessions, StatesOfThreadsThatCalledAreReclaimedOnceTheyEnd) {
    start();
    ProtocolSession* s = open("ssh");
    // The thread that logs in ends afterwards and leaves its interpreter thread state behind for a
    // later call to remove.
    onThread([&] { EXPECT_EQ(lib.Login(s), 0); });
    clearDebugLines();
    // The next release of the interpreter ends the state of the thread that ended.
    onThread([&] { EXPECT_EQ(take(sendCmd(s, "t")), "answer:t"); });
    // One Clear and Delete pair belongs to the login thread. The state of the thread that sent
    // this command is still there and goes at shut-down below.
    EXPECT_EQ(debugLines(), (std::vector<std::string>{kEnter, "unIntializePyton PyThreadState_Clear",
                                                      "unIntializePyton PyThreadState_Delete", kLeave}));
    clearDebugLines();
    ASSERT_NE(lib.UninitializeLib(), 0);
    // Shut-down's first release is that next one: the open session's teardown (the script is told,
    // then the script object given back) comes before the module stops.
    std::vector<std::string> expected = {kEnter, "unIntializePyton PyThreadState_Clear",
                                         "unIntializePyton PyThreadState_Delete", kLeave, kEnter, kLeave};
    for (const std::string& line : shutDownLines()) expected.push_back(line);
    EXPECT_EQ(debugLines(), expected);
}

TEST_F(Sessions, EachScriptCallIsOneOutermostAcquisition) {
    start();
    ProtocolSession* s = open("ssh");
    clearDebugLines();
    EXPECT_EQ(lib.Login(s), 0);
    // Exactly one enter and leave pair: a second acquisition during the call would add lines here.
    EXPECT_EQ(debugLines(), (std::vector<std::string>{kEnter, kLeave}));
}

TEST_F(Sessions, ModuleEntryRegistersOnlyForAThreadHoldingTheInterpreter) {
    // The script removes the module's entry and then calls the entry function while holding the
    // interpreter. Since the entry was deleted first, finding it again with its notify function
    // proves that this call registered it.
    start("\nimport ctypes, sys, os\n"
          "@recorded\ndef Login(S):\n"
          "    del sys.modules['ZYProtocol']\n"
          "    # PyDLL keeps the interpreter held across the call, as an import does.\n"
          "    ctypes.PyDLL(os.path.join(os.path.dirname(__file__), 'ZYProtocol.so')).initZYProtocol()\n"
          "    record('registered', 'ZYProtocol' in sys.modules, hasattr(sys.modules.get('ZYProtocol'), 'notify'))\n"
          "    return 0\n");
    lib.initZYProtocol();  // the host holds no interpreter: nothing happens
    ASSERT_EQ(lib.Login(open("ssh", true)), 0);
    EXPECT_EQ(argsOf("registered"), (std::vector<std::string>{"bool=True", "bool=True"}));
}

TEST_F(Sessions, ConcurrentLoginsReachTheScriptOnce) {
    // The script's login takes a while: the second caller waits and finds the session logged in.
    start("\nimport time\n@recorded\ndef Login(S):\n    time.sleep(0.05)\n    return 0\n");
    for (int round = 0; round < 5; ++round) {
        ProtocolSession* s = open("ssh");
        std::vector<int> answers(4, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { answers[t] = lib.Login(s); });
        for (auto& t : threads) t.join();
        // Which thread gets in first is open, so the answers are sorted before comparing: one 0
        // from the login and three times 2 for already logged in.
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (std::vector<int>{0, 2, 2, 2}));
        lib.Destory(s);
    }
    // One script login per round, though four threads asked.
    EXPECT_EQ(count("Login"), 5);
}

TEST_F(Sessions, ScriptFailuresAreWrittenWithTheirTracebackButNoArgumentValues) {
    // The exception is raised in a helper, so the traceback has a frame below SendCmd. Destroy is
    // replaced as well, to give an answer that is not an int.
    start(R"PY(
def _check(value):
    if value:
        raise ValueError('refused on purpose')

@recorded
def SendCmd(O, S, command, *rest):
    _check(command)
    return 0

@recorded
def Destroy(S):
    return 'not a status'
)PY");
    ProtocolSession* s = openLoggedIn("ssh");
    clearDebugLines();
    EXPECT_EQ(sendCmd(s, "the-secret-command"), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    std::vector<std::string> lines = debugLines();
    // The first line is the entry into the interpreter and the last one the exit, so the traceback
    // starts at index 1 and its final line, the exception, is second from the end.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "SendCmd: Traceback (most recent call last):");
    EXPECT_EQ(lines[lines.size() - 2], "SendCmd: ValueError: refused on purpose");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SendCmd:     raise ValueError('refused on purpose')"), lines.end());
    // A traceback quotes source lines and not the values of arguments, so the command must not
    // appear in any line.
    for (const std::string& line : lines) EXPECT_EQ(line.find("the-secret-command"), std::string::npos) << line;

    clearDebugLines();
    lib.Destory(s);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    // The first pair of lines encloses the script call with its bad answer; the second is a
    // separate acquisition that gives the script object back.
    EXPECT_EQ(debugLines(), (std::vector<std::string>{kEnter, "Destroy: the answer is a str, not an int within 32 bits",
                                                      kLeave, kEnter, kLeave}));
    // No script call, nothing written.
    ProtocolSession* notLoggedIn = open("ftp");
    clearDebugLines();
    // The missing login is noticed before the interpreter is entered, so not even the enter and
    // leave lines appear.
    EXPECT_EQ(lib.Pwd(notLoggedIn), nullptr);
    EXPECT_TRUE(debugLines().empty());
    // A missing function is written too.
    ProtocolSession* ftp = openLoggedIn("ftp");
    clearDebugLines();
    EXPECT_EQ(lib.Pwd(ftp), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    lines = debugLines();
    ASSERT_GE(lines.size(), 3u);
    // The loaded script defines no Pwd, so the lookup itself fails, and this is written in the
    // same form as an exception from a running function.
    EXPECT_EQ(lines[lines.size() - 2], "Pwd: AttributeError: module 'ZYProtocolInterface' has no attribute 'Pwd'");
}

TEST_F(Sessions, AnAnswerThatIsNoStatusIsWritten) {
    start("\n@recorded\ndef Login(S):\n    return None\n");
    ProtocolSession* s = open("ssh");
    clearDebugLines();
    EXPECT_EQ(lib.Login(s), 6);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    // The line names the type of the answer and not its value, so nothing the script returned is
    // written out.
    EXPECT_EQ(debugLines(), (std::vector<std::string>{kEnter, "Login: the answer is a NoneType, not an int within 32 bits", kLeave}));
}

TEST_F(Sessions, AHostThatStartsAThreadPerCallKeepsNoStateOfEndedThreads) {
    start();
    ProtocolSession* s = openLoggedIn("ssh");
    clearDebugLines();
    constexpr int kThreads = 100;
    // Each call removes the state left by the thread before it. The first finds none, as the main
    // thread is still alive, so the 100 threads remove 99 states and the last call below removes
    // the hundredth.
    for (int i = 0; i < kThreads; ++i) onThread([&] { EXPECT_EQ(take(sendCmd(s, "t")), "answer:t"); });
    // The last thread's state goes with the next release of the interpreter.
    EXPECT_EQ(take(sendCmd(s, "last")), "answer:last");
    const std::vector<std::string> lines = debugLines();
    // Equal counts mean that no state was left over and none was removed twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "unIntializePyton PyThreadState_Delete"), kThreads);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "unIntializePyton PyThreadState_Clear"), kThreads);
}
