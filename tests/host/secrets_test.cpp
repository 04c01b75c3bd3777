// No secret the host gives (passwords, switch-user passwords, key passphrases) reaches a line the
// library writes, whatever fails: they go to the script and nowhere else.
#include <string>
#include <vector>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

const char* const kSecrets[] = {"pw-Secret-1", "su-Secret-2", "key-Secret-3", "sulist-Secret-4"};

// Every call fails in a way the library writes about: an exception, an answer that does not
// convert, a status that is not an int.
const char kFailingScript[] = R"PY(
def Login(S):
    raise RuntimeError('login refused')

def SendCmd(O, S, command, *rest):
    O.append(object())
    return 'not a status'

def Pwd(S, O):
    raise ValueError('no directory')
)PY";

class Secrets : public LibraryHost {
protected:
    void SetUp() override {
        LibraryHost::SetUp();
        writeScript(std::string(kSessionScript) + kFailingScript);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    void TearDown() override {
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }
};

TEST_F(Secrets, NoSecretReachesTheDebugSinkWhateverFails) {
    RouteHop hop{"jump", "22", "hop-user", "hop-path", 1};
    RouteHop* hops[] = {&hop};
    SuCredential credential{"root", kSecrets[3]};
    SuCredential* credentials[] = {&credential};
    LoginParams params{};
    params.version = 1;
    params.protocol = "ssh";
    params.host = "h";
    params.port = "22";
    params.username = "u";
    params.password = kSecrets[0];
    params.supassword = kSecrets[1];
    params.sshkeypwd = kSecrets[2];
    params.suCount = 1;
    params.suList = credentials;
    std::vector<ProtocolSession*> sessions = {
        lib.GetProtocolObject("ssh", "h", "22", "u", kSecrets[0], "root", kSecrets[1], 3, hops, 1, "plugin", false),
        lib.GetProtocolObject2("sftp", "h", "22", "u", kSecrets[0], "root", kSecrets[1], 3, hops, 1, "plugin", false,
                               2, "key", kSecrets[2]),
        lib.GetProtocolObjectEx(&params),
    };
    for (ProtocolSession* s : sessions) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 6);
        EXPECT_EQ(lib.SendCmd(s, "x", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0), nullptr);
        EXPECT_EQ(lib.Pwd(s), nullptr);
        lib.Destory(s);
    }
    // The secrets reached the script.
    bool scriptGotThem = false;
    for (const Call& call : calls())
        if (call.name == "GetProtocolObject")
            for (const std::string& arg : call.args) scriptGotThem |= arg.find(kSecrets[0]) != std::string::npos;
    EXPECT_TRUE(scriptGotThem);
    const std::vector<std::string> lines = debugLines();
    ASSERT_FALSE(lines.empty()) << "the failures were written";
    for (const std::string& line : lines)
        for (const char* secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
