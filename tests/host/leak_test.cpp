// Nothing grows without bound: after a warm-up, many rounds of every kind of call, many short-lived
// host threads and many restarts leave the runtime's allocated blocks, the open file descriptors
// and the resident memory near where the warm-up left them.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "QuietSessionScript.h"

using namespace zytest;

namespace {

const std::string kQuietScript = std::string(kQuietSessionScript) + R"PY(
import gc, sys

def SendCmd(O, S, command, *rest):
    if command == b'blocks':
        gc.collect()
        O.append(str(sys.getallocatedblocks()))
    else:
        O.append(b'answer:' + command)
    return 0

def SendRawCmd(S, command):
    ZYProtocol.notify(S[0].handle, 2, command * 8)
    return 0

def Pwd(S, O):
    O.append(b'/home')
    return 0

def Cd(S, O, path):
    O.append(b'250 ' + path)
    return 0

def List(S, path, O):
    for i in range(20):
        O.append([b'name%d' % i, b'/home/name%d' % i, i, 0, b'-rw-r--r--', b'user', 1000 + i, 1.0, 2.0, 3.0])
    return 0

class Download:
    pass

def GetHttpObject(O, *args):
    O.append(Download())
    return 0

def GetFileSize(H, O):
    O.append(4096)
    return 0

def DestroyHttpObj(H):
    return 0
)PY";

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}


class Leaks : public LibraryHost {
protected:
    void SetUp() override {
        LibraryHost::SetUp();
        writeScript(kQuietScript);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    void TearDown() override {
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }

    std::string debugText() const {
        std::string all;
        for (const std::string& line : debugLines()) all += line + "\n";
        return all;
    }
    ProtocolSession* open(const char* protocol) {
        return lib.GetProtocolObject(protocol, "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, false);
    }

    // One round of every kind of call, every record released. False when an answer was wrong.
    bool round(int i) {
        bool ok = true;
        ProtocolSession* telnet = open("telnet");
        ProtocolSession* ftp = open("ftp");
        ok &= telnet && ftp && lib.Login(telnet) == 0 && lib.Login(ftp) == 0;
        const std::string command = "c" + std::to_string(i % 97);
        ok &= take(lib.SendCmd(telnet, command.c_str(), 1, 2, nullptr, 0, "\n", 0.5f, nullptr, 0)) == "answer:" + command;
        ok &= lib.SendRawCmd(telnet, "received") == 0;
        ok &= take(lib.RecvCmdMsg(telnet)).size() == 64;
        ok &= take(lib.Pwd(ftp)) == "/home";
        ok &= take(lib.Cd(ftp, "/tmp")) == "250 /tmp";
        int entries = 0;
        for (FileObject* f = lib.List(ftp, "/home"); f;) {
            FileObject* next = f->next;
            lib.DeleteFileObject(f);
            f = next;
            ++entries;
        }
        ok &= entries == 20;
        HttpObject* http = lib.GetHttpObject("http://h/f", "", "", 0, 0);
        ok &= http && lib.GetFileSize(http) == 4096;
        if (http) lib.DestoryHttpObj(http);
        lib.Destory(telnet);
        lib.Destory(ftp);
        return ok;
    }

    struct Footprint {
        long blocks;
        int descriptors;
        long residentKiB;
    };
    Footprint footprint() {
        ProtocolSession* s = open("telnet");
        EXPECT_EQ(lib.Login(s), 0);
        const long blocks = std::stol(take(lib.SendCmd(s, "blocks", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0)));
        lib.Destory(s);
        return {blocks, openDescriptors(), residentKiB()};
    }
    // The bounds: a few hundred blocks of the runtime's own caches, no descriptor, a few MiB of
    // resident memory (not under the sanitizers, which keep freed memory on purpose).
    void expectNear(const Footprint& warm, const Footprint& now, const char* after) {
        SCOPED_TRACE(after);
        EXPECT_LT(now.blocks - warm.blocks, 500) << "the runtime's allocated blocks grew";
        EXPECT_EQ(now.descriptors, warm.descriptors);
        if (!sanitizedBuild()) {
            EXPECT_LT(now.residentKiB - warm.residentKiB, 8 * 1024) << "resident memory grew";
        }
    }
};

TEST_F(Leaks, ManyRoundsOfEveryCallLeaveTheFootprintWhereTheWarmUpLeftIt) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(round(i)) << debugText();
    const Footprint warm = footprint();
    // Ten calls a round: 100,000 calls.
    const int rounds = sanitizedBuild() ? 3000 : 10000;
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) wrong += !round(i);
    EXPECT_EQ(wrong, 0);
    expectNear(warm, footprint(), "the rounds");
}

TEST_F(Leaks, ThousandsOfShortLivedHostThreadsLeaveNothingBehind) {
    const auto oneCall = [&] {
        ProtocolSession* s = open("telnet");
        if (s) lib.Destory(s);
    };
    for (int i = 0; i < 50; ++i) std::thread(oneCall).join();
    const Footprint warm = footprint();
    for (int i = 0; i < 2000; ++i) std::thread(oneCall).join();
    expectNear(warm, footprint(), "the threads");
}

TEST_F(Leaks, RestartsLeaveTheFootprintWhereTheWarmUpLeftIt) {
    // The runtime's own caches (import machinery, interned names) fill over the first hundreds.
    for (int i = 0; i < 600; ++i) {
        ASSERT_NE(lib.UninitializeLib(), 0);
        ASSERT_EQ(lib.InitializeLib(), 0);
        if (i % 60 == 0) {
            ASSERT_TRUE(round(i)) << debugText();
        }
    }
    const Footprint warm = footprint();
    for (int i = 0; i < 300; ++i) {
        ASSERT_NE(lib.UninitializeLib(), 0);
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    ASSERT_TRUE(round(0));
    expectNear(warm, footprint(), "the restarts");
}

}  // namespace
