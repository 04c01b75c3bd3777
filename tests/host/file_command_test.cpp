// The ftp/sftp file commands and directory listings through the exports.
#include <cstring>
#include <functional>
#include <string>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

// Every file function records its call and answers STATUS after appending VALUES to its output
// list; a test changes both at run time through SendCmd, which runs its command as code.
const char kFileScript[] = R"PY(
STATUS, VALUES = 0, None  # None: b'ok' for the text commands, True for the yes/no ones
YES_NO = {'Delete', 'Rmdir', 'IsPathExist', 'Get', 'Put', 'Rename'}

@recorded
def SendCmd(O, S, command, *rest):
    exec(command, globals())
    O.append(b'')
    return 0

def _file_command(name):
    def command(*args):
        record(name, *args)
        out = args[0] if name == 'SendCmd4ftpSftp' else args[1]
        out.extend(VALUES if VALUES is not None else [True] if name in YES_NO else [b'ok'])
        return STATUS
    return command

for _name in ['Ascii', 'Binary', 'Pwd', 'GetDefaultOutputDir', 'System', 'Cd', 'Dir', 'Ls', 'Mkdir', 'Help',
              'RemoteHelp', 'SendCmd4ftpSftp', 'Delete', 'Rmdir', 'IsPathExist', 'Get', 'Put', 'Rename']:
    globals()[_name] = _file_command(_name)

ENTRIES = []

@recorded
def List(S, path, O):
    O.extend(ENTRIES)
    return STATUS
)PY";

// One row of the command table. The tests walk the rows instead of naming exports, so a row has to
// state what sets its export apart: how many texts it takes, what its failure looks like and which
// protocols admit it.
struct Command {
    const char* exportName;
    // The name the script function is recorded under. It differs in case from the export for RmDir
    // (Rmdir) and SendCmd4ftpsftp (SendCmd4ftpSftp).
    const char* scriptName;
    // How many of "a" and "b" the export is given; the argument test expects that many byte
    // strings after the two lists.
    int texts;
    bool yesNo;
    // An sftp session turns such a command away quietly: the failure value comes back with last
    // error 0 and the script is not called.
    bool ftpOnly;
    // Runs the export with "a" and "b" as its texts: the result as text ("<null>") or "1"/"0",
    // and the last error as the call left it.
    std::function<std::pair<std::string, int>(Exports&, ProtocolSession*, const char*, const char*)> run;
};

// Takes over the result: the bytes are copied first and r is released here, so the caller must not
// use it again. The explicit length keeps zero bytes inside the text. A null r gives "<null>",
// which stays distinct from an empty result, "".
std::string textOf(Exports& lib, CmdResult* r) {
    if (!r) return "<null>";
    std::string text(r->text, static_cast<size_t>(r->length));
    lib.DelelteCmdResult(r);
    return text;
}

// The code is read before the result is released (releasing clears it).
std::pair<std::string, int> outcome(Exports& lib, CmdResult* r) {
    const int code = lib.GetLibLastError();
    return {textOf(lib, r), code};
}
// Chosen for the exports that answer yes or no. A CmdResult* could convert to bool too, but the
// overload above matches it exactly and wins. The export runs while the argument is evaluated, so
// the code read here is the one it left.
std::pair<std::string, int> outcome(Exports& lib, bool yes) { return {yes ? "1" : "0", lib.GetLibLastError()}; }

// #name fills both name fields, so this form fits only exports whose script function is spelled
// the same.
#define TEXT0(name, ftpOnly) {#name, #name, 0, false, ftpOnly, [](Exports& l, ProtocolSession* s, const char*, const char*) { return outcome(l, l.name(s)); }}
// The script name is a parameter of its own because SendCmd4ftpsftp calls a function spelled
// differently.
#define TEXT1(name, script, ftpOnly) {#name, script, 1, false, ftpOnly, [](Exports& l, ProtocolSession* s, const char* a, const char*) { return outcome(l, l.name(s, a)); }}
#define YESNO1(name, script) {#name, script, 1, true, false, [](Exports& l, ProtocolSession* s, const char* a, const char*) { return outcome(l, l.name(s, a)); }}
#define YESNO2(name) {#name, #name, 2, true, false, [](Exports& l, ProtocolSession* s, const char* a, const char* b) { return outcome(l, l.name(s, a, b)); }}

// A further export needs a row here to be covered by the table-driven tests, and its script name
// must also stand in the loop of kFileScript that defines the recorded functions.
const Command kCommands[] = {
    TEXT0(Ascii, false), TEXT0(Binary, false), TEXT0(Pwd, false), TEXT0(GetDefaultOutputDir, false), TEXT0(System, true),
    TEXT1(Cd, "Cd", false), TEXT1(Dir, "Dir", false), TEXT1(Ls, "Ls", false), TEXT1(Mkdir, "Mkdir", false),
    TEXT1(Help, "Help", false), TEXT1(RemoteHelp, "RemoteHelp", true), TEXT1(SendCmd4ftpsftp, "SendCmd4ftpSftp", false),
    YESNO1(Delete, "Delete"), YESNO1(RmDir, "Rmdir"), YESNO1(IsPathExist, "IsPathExist"),
    YESNO2(Get), YESNO2(Put), YESNO2(Rename),
};

// For a yes/no command "0" is also a plain "no", so the tests compare the last error along with
// it.
std::string failureOf(const Command& c) { return c.yesNo ? "0" : "<null>"; }

class FileCommands : public LibraryHost {
protected:
    // The script has to be written before load() and InitializeLib. extra goes last, so a function
    // defined in it replaces the one of the same name from kFileScript. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void start(const std::string& extra = "") {
        writeScript(std::string(kSessionScript) + kFileScript + extra);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    // With login false the session exists but is not logged in, which is the state the login
    // checks need.
    ProtocolSession* session(const char* protocol, bool login = true) {
        ProtocolSession* s = lib.GetProtocolObject(protocol, "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, true);
        EXPECT_NE(s, nullptr);
        if (login) {
            EXPECT_EQ(lib.Login(s), 0);
        }
        return s;
    }
    // Runs Python in the script's globals.
    void script(ProtocolSession* s, const std::string& code) {
        // SendCmd in kFileScript runs the text with exec on its globals, so an assignment such as
        // "STATUS, VALUES = 2, [b'x']" stays in force for the following calls. It appends b'' only
        // after exec returns, and that entry is what makes the result non-null.
        CmdResult* r = lib.SendCmd(s, code.c_str(), 0, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        ASSERT_NE(r, nullptr) << code;
        lib.DelelteCmdResult(r);
    }
    int fileCalls() {
        int n = 0;
        // Leaves out the calls made by session() and script(), so changing the plan between
        // commands does not disturb the count. SendCmd4ftpSftp is a different name from SendCmd
        // and does count.
        for (const Call& c : calls()) n += c.name != "GetProtocolObject" && c.name != "Login" && c.name != "SendCmd";
        return n;
    }
};

}  // namespace

TEST_F(FileCommands, OnlyFileSessionsReachTheScript) {
    start();
    for (const char* protocol : {"telnet", "ssh", "mml", "wmi", "sftp", "ftp"}) {
        ProtocolSession* s = session(protocol);
        const bool fileProtocol = std::strcmp(protocol, "ftp") == 0 || std::strcmp(protocol, "sftp") == 0;
        for (const Command& c : kCommands) {
            // ftp admits every row, sftp the rows that are not ftpOnly, the others none. System on
            // sftp therefore gives "<null>" and no script call.
            const bool allowed = std::strcmp(protocol, "ftp") == 0 || (fileProtocol && !c.ftpOnly);
            // The record keeps growing across sessions and commands, so only the difference over
            // one call says whether that call got through.
            const int before = fileCalls();
            const auto [result, code] = c.run(lib, s, "a", "b");
            // The wrong protocol is not reported as an error: the code is 0 even where the result
            // is the failure value.
            EXPECT_EQ(code, 0) << protocol << " " << c.exportName;
            EXPECT_EQ(fileCalls() - before, allowed ? 1 : 0) << protocol << " " << c.exportName;
            EXPECT_EQ(result, allowed ? (c.yesNo ? "1" : "ok") : failureOf(c)) << protocol << " " << c.exportName;
        }
    }
}

TEST_F(FileCommands, NotLoggedInComesBeforeTheProtocol) {
    start();
    // telnet is the telling case: a logged-in telnet session leaves code 0 for these commands, so
    // LIBERR_NOT_LOGGED_IN here shows that the login is checked first.
    for (const char* protocol : {"telnet", "ftp", "sftp"}) {
        ProtocolSession* s = session(protocol, false);
        for (const Command& c : kCommands) {
            // int{} makes the expected pair the same type as the one run returns.
            EXPECT_EQ(c.run(lib, s, "a", "b"), std::make_pair(failureOf(c), int{LIBERR_NOT_LOGGED_IN}))
                << protocol << " " << c.exportName;
        }
    }
    EXPECT_EQ(fileCalls(), 0);
}

TEST_F(FileCommands, UninitialisedLibraryIsABadHandleExceptForRawCommands) {
    // start() is not used here because it would initialise the library.
    writeScript(std::string(kSessionScript) + kFileScript);
    load();
    int local = 0;
    // The address of a local stands in for a handle that no library call has issued.
    auto* any = reinterpret_cast<ProtocolSession*>(&local);
    // Phase 0 runs before any InitializeLib. Its tail opens and closes the library once, so phase
    // 1 repeats the checks in the closed state with a handle that was issued.
    for (int phase = 0; phase < 2; ++phase) {
        for (const Command& c : kCommands) {
            const int expected =
                std::strcmp(c.exportName, "SendCmd4ftpsftp") == 0 ? LIBERR_NOT_INITIALIZED : LIBERR_BAD_HANDLE;
            EXPECT_EQ(c.run(lib, any, "a", "b"), std::make_pair(failureOf(c), expected)) << c.exportName;
        }
        EXPECT_EQ(lib.List(any, "x"), nullptr);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        ASSERT_EQ(lib.InitializeLib(), 0);
        ProtocolSession* s = session("ftp");
        // UninitializeLib answers nonzero on success, the reverse of InitializeLib.
        ASSERT_NE(lib.UninitializeLib(), 0);
        any = s;  // after UninitializeLib: a handle that was live
    }
}

TEST_F(FileCommands, ArgumentsReachTheScriptInOrder) {
    start();
    ProtocolSession* s = session("sftp");
    for (const Command& c : kCommands) {
        if (c.ftpOnly) continue;
        c.run(lib, s, "first", "second");
        const Call call = calls().back();
        ASSERT_EQ(call.name, c.scriptName);
        // The arguments as recorded: the session list, then the output list, still empty because
        // the script records before it answers. Get thus expects these two, then b'first' and
        // b'second'. SendCmd4ftpSftp takes the output list first, hence the swap.
        std::vector<std::string> expected = {"list=[Session(sftp)]", "list=[]"};
        if (std::strcmp(c.scriptName, "SendCmd4ftpSftp") == 0) std::swap(expected[0], expected[1]);
        if (c.texts >= 1) expected.push_back("bytes=b'first'");
        if (c.texts >= 2) expected.push_back("bytes=b'second'");
        EXPECT_EQ(call.args, expected) << c.exportName;
    }
    // A NULL text reaches the script as the empty byte string.
    textOf(lib, lib.Cd(s, nullptr));
    EXPECT_EQ(calls().back().args[2], "bytes=b''");
    // Only the first text is NULL: the second must keep its place rather than move up.
    lib.Get(s, nullptr, "b");
    EXPECT_EQ(calls().back().args[2], "bytes=b''");
    EXPECT_EQ(calls().back().args[3], "bytes=b'b'");
}

TEST_F(FileCommands, ScriptAnswersBecomeResultsAndCodes) {
    start();
    ProtocolSession* s = session("ftp");
    struct Case {
        const char* plan;     // STATUS, VALUES
        std::string text;     // text commands (SendCmd4ftpsftp differs only for a nonzero status)
        int textCode;
        const char* yesNo;
        int yesNoCode;
    };
    // The last value in the list decides. [b'a', 7] gives the text commands an empty text, since 7
    // is no text, and the yes/no ones "1", since 7 is nonzero. [b'a', b'b'] gives "b", but bytes
    // are no yes/no answer, so those report a script failure. A status that is not an integer
    // fails both kinds.
    const Case cases[] = {
        {"STATUS, VALUES = 0, [b'a', b'b']", "b", 0, "0", LIBERR_SCRIPT_FAILED},
        {"STATUS, VALUES = 0, [b'a', 7]", "", 0, "1", 0},
        {"STATUS, VALUES = 2, [b'x']", "<null>", 0, "0", 0},
        {"STATUS, VALUES = 0, []", "", LIBERR_SCRIPT_FAILED, "0", LIBERR_SCRIPT_FAILED},
        {"STATUS, VALUES = 0, [5]", "", 0, "1", 0},
        {"STATUS, VALUES = 0, [0]", "", 0, "0", 0},
        {"STATUS, VALUES = 0, [False]", "", 0, "0", 0},
        {"STATUS, VALUES = 0, [True]", "", 0, "1", 0},
        {"STATUS, VALUES = 0, [b'in\\x00side']", std::string("in\0side", 7), 0, "0", LIBERR_SCRIPT_FAILED},
        {"STATUS, VALUES = 0, [None]", "", 0, "0", LIBERR_SCRIPT_FAILED},
        {"STATUS, VALUES = None, [b'x']", "<null>", LIBERR_SCRIPT_FAILED, "0", LIBERR_SCRIPT_FAILED},
        {"STATUS, VALUES = 'zero', [b'x']", "<null>", LIBERR_SCRIPT_FAILED, "0", LIBERR_SCRIPT_FAILED},
    };
    for (const Case& k : cases) {
        script(s, k.plan);
        for (const Command& c : kCommands) {
            const auto [result, code] = c.run(lib, s, "a", "b");
            const bool raw = std::strcmp(c.exportName, "SendCmd4ftpsftp") == 0;
            // The 18 characters reach up to and including the digit 2, so only the plan with
            // status 2 matches.
            const bool nonzeroStatus = std::strncmp(k.plan, "STATUS, VALUES = 2", 18) == 0;
            if (c.yesNo) {
                // A question's failure differs from its "no".
                const bool question = std::strcmp(c.exportName, "IsPathExist") == 0;
                EXPECT_EQ(result, k.yesNo) << k.plan << " " << c.exportName;
                // For status 2 Delete gives "0" with code 0, while IsPathExist gives "0" with
                // LIBERR_SCRIPT_FAILED; otherwise a failed query would read as "the path does not
                // exist".
                EXPECT_EQ(code, question && nonzeroStatus ? LIBERR_SCRIPT_FAILED : k.yesNoCode)
                    << k.plan << " " << c.exportName;
            } else {
                EXPECT_EQ(result, k.text) << k.plan << " " << c.exportName;
                // The raw command is the one text command that reports a nonzero status as an
                // error.
                EXPECT_EQ(code, raw && nonzeroStatus ? LIBERR_SCRIPT_FAILED : k.textCode)
                    << k.plan << " " << c.exportName;
            }
        }
    }
    // A command whose script raised leaves nothing behind for the next one.
    ASSERT_NE(lib.UninitializeLib(), 0);
    unload();
    // This Pwd comes after the loop that defined the recorded one and so replaces it; the other
    // commands keep their normal answers.
    start("\ndef Pwd(S, O):\n    raise OSError('gone')\n");
    ProtocolSession* t = session("ftp");
    EXPECT_EQ(textOf(lib, lib.Pwd(t)), "<null>");
    // textOf makes no library call for a null result, so the code is still the one Pwd left.
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    EXPECT_EQ(textOf(lib, lib.Ascii(t)), "ok");
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

namespace {

// Holds plain pointers and owns nothing: the records must be released one by one with
// DeleteFileObject.
struct Chain {
    std::vector<FileObject*> records;
};

// Collects the pointers before anything is released, so no caller has to read next from a record
// that is gone. A null head gives an empty chain.
Chain chainOf(FileObject* head) {
    Chain c;
    for (FileObject* r = head; r; r = r->next) c.records.push_back(r);
    return c;
}

std::string text(const char* t, int length) { return t ? std::string(t, static_cast<size_t>(length)) : "<null>"; }

}  // namespace

TEST_F(FileCommands, ListingsBecomeChainsInTheScriptsOrder) {
    start();
    ProtocolSession* s = session("sftp");
    script(s,
           "ENTRIES = [[b'e0', 'one', 1, 2, b'four', b'five', 6, 7, 8.5, 9],"
           " [b'x'] * 9,"
           " ['e2', b'', -2147483648, 2147483647, '', b'\\x00z', -6, 0.1, -1e30, 16777217],"
           " [b'n\\x00ame', 'l\\x00ink', 0, 0, 'x\\x00', b'\\x00', 0, 0, 0, 0]]");
    FileObject* head = lib.List(s, "/dir");
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(calls().back().args, (std::vector<std::string>{"list=[Session(sftp)]", "bytes=b'/dir'",
                                                             "list=[]"}));
    Chain c = chainOf(head);
    // Four entries went in. The second has nine members instead of ten and is skipped without an
    // error, so the first record links straight to the one built from 'e2'.
    ASSERT_EQ(c.records.size(), 3u);
    FileObject* a = c.records[0];
    EXPECT_EQ(text(a->text0, a->text0Length), "e0");
    EXPECT_EQ(text(a->text1, a->text1Length), "one");
    EXPECT_EQ(a->number2, 1);
    EXPECT_EQ(a->number3, 2);
    EXPECT_EQ(text(a->text4, a->text4Length), "four");
    EXPECT_EQ(text(a->text5, a->text5Length), "five");
    EXPECT_EQ(a->number6, 6);
    EXPECT_EQ(a->real7, 7.0f);
    EXPECT_EQ(a->real8, 8.5f);
    EXPECT_EQ(a->real9, 9.0f);
    FileObject* b = c.records[1];
    EXPECT_EQ(text(b->text0, b->text0Length), "e2");
    EXPECT_EQ(b->text1, nullptr);  // an empty text is no block
    EXPECT_EQ(b->text1Length, 0);
    // Written as a subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(b->number2, -2147483647 - 1);
    EXPECT_EQ(b->number3, 2147483647);
    EXPECT_EQ(b->text4, nullptr);
    EXPECT_EQ(text(b->text5, b->text5Length), std::string("\0z", 2));
    EXPECT_EQ(b->number6, -6);
    EXPECT_EQ(b->real7, 0.1f);
    EXPECT_EQ(b->real8, -1e30f);
    // 16777217 is 2^24 + 1, which a float cannot hold; it lies halfway between two floats and
    // rounds to the even one, 16777216.
    EXPECT_EQ(b->real9, 16777216.0f);
    EXPECT_EQ(b->next, c.records[2]);
    EXPECT_EQ(a->text0[a->text0Length], '\0');
    // Names and texts are byte-exact, zero bytes included; each block still ends with one.
    FileObject* n = c.records[2];
    EXPECT_EQ(text(n->text0, n->text0Length), std::string("n\0ame", 5));
    EXPECT_EQ(text(n->text1, n->text1Length), std::string("l\0ink", 5));
    EXPECT_EQ(text(n->text4, n->text4Length), std::string("x\0", 2));
    EXPECT_EQ(text(n->text5, n->text5Length), std::string("\0", 1));
    EXPECT_EQ(n->text0[n->text0Length], '\0');
    EXPECT_EQ(n->next, nullptr);

    // Releasing the head leaves the rest valid.
    lib.DeleteFileObject(a);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_EQ(text(b->text0, b->text0Length), "e2");
    lib.DeleteFileObject(b);
    lib.DeleteFileObject(n);
    lib.DeleteFileObject(nullptr);
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

TEST_F(FileCommands, ListingFailures) {
    start();
    ProtocolSession* s = session("ftp");
    // An entry with ten members of the right kinds, so a failure in a case comes from what stands
    // around it.
    const char* good = "[b'g', b'', 0, 0, b'', b'', 0, 0, 0, 0]";
    struct Case {
        std::string plan;
        size_t records;
        int code;
    };
    // A nonzero or non-integer status discards the whole listing. With status 0, an entry that is
    // not a list (bytes, a tuple) is dropped and reported while the good one survives; a list of
    // eleven members is dropped with code 0.
    const Case cases[] = {
        {"STATUS, ENTRIES = 0, []", 0, 0},
        {"STATUS, ENTRIES = 3, [" + std::string(good) + "]", 0, LIBERR_SCRIPT_FAILED},  // failed, not empty
        {"STATUS, ENTRIES = None, [" + std::string(good) + "]", 0, LIBERR_SCRIPT_FAILED},
        {"STATUS, ENTRIES = 0, [" + std::string(good) + ", b'not a list']", 1, LIBERR_SCRIPT_FAILED},
        {"STATUS, ENTRIES = 0, [(1,) * 10, " + std::string(good) + "]", 1, LIBERR_SCRIPT_FAILED},
        {"STATUS, ENTRIES = 0, [[b'x'] * 11]", 0, 0},
        {"STATUS, ENTRIES = 0, [[5, 'u', 'two', 3, 4, 5, 6.5, 'seven', None, 9]]", 1, LIBERR_SCRIPT_FAILED},
    };
    for (const Case& k : cases) {
        script(s, k.plan);
        // Walking the chain makes no library call, so the code checked next is still that of List.
        Chain c = chainOf(lib.List(s, "p"));
        EXPECT_EQ(lib.GetLibLastError(), k.code) << k.plan;
        EXPECT_EQ(c.records.size(), k.records) << k.plan;
        for (FileObject* r : c.records) lib.DeleteFileObject(r);
    }
    // A member that does not convert stays zero; the others are filled.
    script(s, "STATUS, ENTRIES = 0, [[5, 'u', 'two', 3, 4, 5, 6.5, 'seven', None, 9]]");
    FileObject* r = lib.List(s, "p");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text0, nullptr);  // an int is no text: the empty text
    EXPECT_EQ(text(r->text1, r->text1Length), "u");
    EXPECT_EQ(r->number2, 0);
    EXPECT_EQ(r->number3, 3);
    EXPECT_EQ(r->text4, nullptr);
    EXPECT_EQ(r->text5, nullptr);
    EXPECT_EQ(r->text5Length, 0);
    // 6.5 is not cut down to 6: a float does not convert to an integer member.
    EXPECT_EQ(r->number6, 0);
    EXPECT_EQ(r->real7, 0.0f);
    EXPECT_EQ(r->real8, 0.0f);
    // The members after a failed one are still read.
    EXPECT_EQ(r->real9, 9.0f);
    lib.DeleteFileObject(r);
    // Other protocols never reach the script.
    ProtocolSession* t = session("telnet");
    EXPECT_EQ(lib.List(t, "p"), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    ProtocolSession* u = session("sftp", false);
    EXPECT_EQ(lib.List(u, "p"), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_LOGGED_IN);
}

TEST_F(FileCommands, ListingLeavesTheScriptsOwnListsAsTheyWere) {
    // A script that keeps its listing (a cache) hands the same entry lists out again.
    start();
    ProtocolSession* s = session("ftp");
    script(s, "ENTRIES = [[b'n%d' % i, 'x', i, 2, b'', b'', 6, 7, 8, 9] for i in range(10)]");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Chain c = chainOf(lib.List(s, "/"));
        EXPECT_EQ(c.records.size(), 10u);
        for (FileObject* record : c.records) lib.DeleteFileObject(record);
    }
    // record() is called directly to bring the script's state into the call log. Ten entries that
    // still have ten members show that List took nothing out of them while converting, in either
    // round.
    script(s, "record('kept', [len(e) for e in ENTRIES], len(ENTRIES))");
    EXPECT_EQ(calls().back().args, (std::vector<std::string>{"list=[10, 10, 10, 10, 10, 10, 10, 10, 10, 10]", "int=10"}));
}
