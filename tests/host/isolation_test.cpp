// What one process does never reaches another: the library's locks are private to each process,
// and names in the shared-memory file system are neither needed nor used.
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

class Isolation : public LibraryHost {};

// The library's own kind of names only: other processes (tests running beside this one) make and
// remove theirs meanwhile.
std::set<std::string> sharedMemoryNames() {
    std::set<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* e = readdir(dir))
            if (strncasecmp(e->d_name, "zy", 2) == 0) names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

}  // namespace

TEST_F(Isolation, AProcessBlockedInItsImportDoesNotStallAnother) {
    useFolderNamed("blocked");
    const std::string release = folder() + "/release";
    writeScript("import os, time\n"
                "for _ in range(30000):\n"
                "    if os.path.exists(" + std::string("'") + release + "'):\n"
                "        break\n"
                "    time.sleep(0.001)\n"
                "record('import ended')\n");
    const std::string blockedFolder = folder();
    fflush(nullptr);
    const pid_t blocked = fork();
    if (blocked == 0) {
        load();
        _exit(lib.InitializeLib() == 0 ? 0 : 1);
    }
    ASSERT_GT(blocked, 0);
    // Inside its import by now (a second is plenty for the start of the runtime).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    useFolderNamed("free");
    writeScript(std::string(kSessionScript));
    const IsolatedResult free = runIsolated(10, [&] {
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
        ProtocolSession* s = lib.GetProtocolObject("telnet", "h", "23", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, false);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        EXPECT_EQ(lib.SendRawCmd(s, "[b'abc']"), 0);
        CmdResult* r = lib.RecvCmdMsg(s);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->text, static_cast<size_t>(r->length)), "abc");
        lib.DelelteCmdResult(r);
        EXPECT_EQ(lib.GetLibLastError(), 0);
        EXPECT_NE(lib.UninitializeLib(), 0);
    });
    // The blocked process is still inside its import: the other one never waited for it.
    EXPECT_TRUE(readFile(blockedFolder + "/calls.log").empty());
    writeFile(release, "");
    int status = 0;
    ASSERT_EQ(waitpid(blocked, &status, 0), blocked);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(free.ok()) << describe(free);
}

TEST_F(Isolation, AProcessStoppedInsideItsScriptDoesNotStallAnother) {
    useFolderNamed("stopped");
    writeScript(std::string(kSessionScript) +
                "\nimport os, signal\n"
                "def SendCmd(O, S, command, *rest):\n"
                "    record('stopping')\n"
                "    os.kill(os.getpid(), signal.SIGSTOP)\n"
                "    O.append(b'resumed')\n"
                "    return 0\n");
    const std::string stoppedFolder = folder();
    fflush(nullptr);
    const pid_t stopped = fork();
    if (stopped == 0) {
        load();
        if (lib.InitializeLib() != 0) _exit(1);
        ProtocolSession* s = lib.GetProtocolObject("telnet", "h", "23", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, false);
        if (!s || lib.Login(s) != 0) _exit(2);
        CmdResult* r = lib.SendCmd(s, "x", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
        _exit(r && std::string(r->text, static_cast<size_t>(r->length)) == "resumed" ? 0 : 3);
    }
    ASSERT_GT(stopped, 0);
    // Stopped inside its script, holding its interpreter and whatever the call holds.
    int status = 0;
    ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(status));

    useFolderNamed("running");
    writeScript(std::string(kSessionScript));
    const IsolatedResult running = runIsolated(20, [&] {
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
        for (int i = 0; i < 100; ++i) {
            ProtocolSession* s = lib.GetProtocolObject("telnet", "h", "23", "u", "p", nullptr, nullptr, -1, nullptr,
                                                       0, nullptr, false);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(lib.Login(s), 0);
            EXPECT_EQ(lib.SendRawCmd(s, "[b'abc']"), 0);
            CmdResult* r = lib.RecvCmdMsg(s);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(std::string(r->text, static_cast<size_t>(r->length)), "abc");
            lib.DelelteCmdResult(r);
            lib.Destory(s);
        }
        EXPECT_NE(lib.UninitializeLib(), 0);
        EXPECT_EQ(lib.InitializeLib(), 0);
        EXPECT_NE(lib.UninitializeLib(), 0);
    });
    EXPECT_TRUE(running.ok()) << describe(running);
    // Resumed, the stopped one finishes its call as if nothing happened.
    kill(stopped, SIGCONT);
    ASSERT_EQ(waitpid(stopped, &status, 0), stopped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Isolation, NamesSquattedInSharedMemoryChangeNothing) {
    // Objects another user could make first under the names a shared lock would use, with modes
    // that forbid sharing them: the library neither needs them nor makes any.
    const std::string uid = std::to_string(geteuid());
    std::vector<std::string> squatted;
    for (const char* name :
         {"ZY_4F3E05A9_F241_467d_8E48_91CBCD471100", "ZYLastErrorHolder_kor00148982", "ZYReadWriteLock_korbf"}) {
        const std::string path = std::string("/dev/shm/") + name + "." + uid;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) GTEST_SKIP() << "no shared-memory file system";
        fchmod(fd, 0644);
        (void)!write(fd, "squatted", 8);
        close(fd);
        squatted.push_back(path);
    }
    const std::set<std::string> before = sharedMemoryNames();
    writeScript(std::string(kSessionScript) +
                "\ndef SendCmd(O, S, command, *rest):\n"
                "    for _ in range(int(command)):\n"
                "        ZYProtocol.notify(S[0].handle, 2, b'0123456789')\n"
                "    O.append(b'')\n"
                "    return 0\n");
    const IsolatedResult run = runIsolated(60, [&] {
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
        ProtocolSession* s = lib.GetProtocolObject("telnet", "h", "23", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, false);
        ASSERT_EQ(lib.Login(s), 0);
        // Text pushed by two threads while two others take it: every byte arrives exactly once.
        // Less than the buffer's 65,536 bytes in all: however slow the takers, nothing overflows.
        constexpr int kPushers = 2, kPushes = 150, kPerPush = 20;
        std::atomic<int> pushersLeft{kPushers};
        std::atomic<size_t> received{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < kPushers; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < kPushes; ++i)
                    if (CmdResult* r = lib.SendCmd(s, std::to_string(kPerPush).c_str(), 0, 0, nullptr, 0, nullptr, 0,
                                                   nullptr, 0))
                        lib.DelelteCmdResult(r);
                --pushersLeft;
            });
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                while (pushersLeft.load() > 0)
                    if (CmdResult* r = lib.RecvCmdMsg(s)) {
                        received += static_cast<size_t>(r->length);
                        lib.DelelteCmdResult(r);
                    }
            });
        for (auto& t : threads) t.join();
        if (CmdResult* r = lib.RecvCmdMsg(s)) {
            received += static_cast<size_t>(r->length);
            lib.DelelteCmdResult(r);
        }
        EXPECT_EQ(received.load(), size_t(kPushers) * kPushes * kPerPush * 10);
        EXPECT_NE(lib.UninitializeLib(), 0);
    });
    EXPECT_TRUE(run.ok()) << describe(run);
    // Nothing of the library's appeared (another run of this suite may remove the squatted ones).
    std::vector<std::string> made;
    for (const std::string& name : sharedMemoryNames())
        if (!before.count(name)) made.push_back(name);
    EXPECT_EQ(made, std::vector<std::string>{});
    for (const std::string& path : squatted) ::remove(path.c_str());
}
