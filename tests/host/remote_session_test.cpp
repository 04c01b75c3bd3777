// The reference module's ssh and telnet sessions through the library's exports, against real
// servers the test starts on loopback (OpenSSH's sshd twice, busybox telnetd, a scripted ssh
// device for what sshd cannot play without system accounts, and a port that never answers).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RemoteSessions.h"

using namespace zytest;


TEST_F(RemoteSessions, KeyLoginRunsCommandsAndAMegabyteComesBackByteExact) {
    ProtocolSession* s = target();
    ASSERT_NE(s, nullptr) << lib.GetLibLastError();
    ASSERT_EQ(lib.Login(s), 0);
    EXPECT_EQ(run(s, "echo hello"), "hello\r\n");
    EXPECT_EQ(run(s, "printf 'no line end'"), "no line end");
    // A megabyte of lines of every printable byte; the terminal ends each line with CR LF.
    std::string file, expected;
    std::mt19937 random(7);
    while (file.size() < (1u << 20)) {
        std::string line;
        for (int i = 0; i < 100; ++i) line += static_cast<char>(' ' + random() % 95);
        file += line + "\n";
        expected += line + "\r\n";
    }
    writeFile(folder() + "/big.txt", file);
    const std::string answer = run(s, "cat " + folder() + "/big.txt");
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected) << "the output differs from the file";
    EXPECT_EQ(run(s, "echo after"), "after\r\n") << "the session goes on after a long answer";
    lib.Destory(s);
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

TEST_F(RemoteSessions, KeysAndPasswordsThatDoNotFitAreRefused) {
    struct Case {
        const char* what;
        const char* portName;
        const char* user;
        const char* password;
        std::string key, passphrase;
        int status;
    };
    const std::string user = peer("user");
    const std::vector<Case> cases = {
        {"the key with its passphrase", "target_port", user.c_str(), nullptr, peer("client_key_protected"),
         "key-pass-phrase", 0},
        {"the key with a wrong passphrase", "target_port", user.c_str(), nullptr, peer("client_key_protected"),
         "wrong", 3},
        {"a key the server does not know", "target_port", user.c_str(), nullptr, folder() + "/peers/unknown_key", "", 3},
        {"the device's password", "scripted_port", "operator", "op-secret", "", "", 0},
        {"a wrong password", "scripted_port", "operator", "wrong", "", "", 3},
    };
    runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", folder() + "/peers/unknown_key"});
    for (const Case& c : cases) {
        ProtocolSession* s = ssh(c.portName, c.user, c.password, c.key.empty() ? nullptr : c.key.c_str(),
                                 c.passphrase.empty() ? nullptr : c.passphrase.c_str());
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(lib.Login(s), c.status) << c.what;
        lib.Destory(s);
    }
}

TEST_F(RemoteSessions, HostKeysAreCheckedAsTheSettingsSay) {
    // Unknown: refused, unless new keys are accepted; then it is added and trusted from then on.
    writeFile(knownHosts_, "");
    ProtocolSession* s = target();
    EXPECT_EQ(lib.Login(s), 4) << "an unknown host key";
    lib.Destory(s);
    setenv("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS", "1", 1);
    s = target();
    EXPECT_EQ(lib.Login(s), 0) << "accepted and added";
    lib.Destory(s);
    EXPECT_NE(readFile(knownHosts_).find(peer("target_host_key")), std::string::npos) << readFile(knownHosts_);
    unsetenv("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS");
    s = target();
    EXPECT_EQ(lib.Login(s), 0) << "trusted once added";
    lib.Destory(s);
    // Changed: refused always, even where new keys are accepted, and the file is left alone.
    const std::string changed = "[127.0.0.1]:" + peer("target_port") + " " + peer("other_host_key") + "\n";
    writeFile(knownHosts_, changed);
    setenv("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS", "1", 1);
    s = target();
    EXPECT_EQ(lib.Login(s), 4) << "a changed host key";
    lib.Destory(s);
    EXPECT_EQ(readFile(knownHosts_), changed);
}

TEST_F(RemoteSessions, APeerThatNeverAnswersTimesOutWithinItsBound) {
    setenv("ZYPROTOCOL_CONNECT_TIMEOUT", "1", 1);
    for (const char* protocol : {"ssh", "telnet"}) {
        const std::string port = peer("silent_port");
        ProtocolSession* s = lib.GetProtocolObject(protocol, "127.0.0.1", port.c_str(), "u", "p", nullptr, nullptr, -1,
                                                   nullptr, 0, nullptr, false);
        ASSERT_NE(s, nullptr);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(lib.Login(s), 1) << protocol << ": the time-out status";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << protocol;
        lib.Destory(s);
    }
    unsetenv("ZYPROTOCOL_CONNECT_TIMEOUT");
}

TEST_F(RemoteSessions, QuestionsPagersEndPatternsAndTheRawStream) {
    ProtocolSession* s = device();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(lib.Login(s), 0);
    const char* questions[] = {"Continue\\? \\[y/n\\] $"};
    const char* answers[] = {"y"};
    const std::string asked = take(lib.SendCmd(s, "ask", 0, 0, questions, 1, nullptr, 0.0f, answers, 1));
    EXPECT_NE(asked.find("yes given"), std::string::npos) << asked;
    EXPECT_EQ(run(s, "page"), "page 1\r\npage 2\r\n") << "the pager answered and cut out";
    // A pattern without an answer ends the command; the second integer keeps it in the answer.
    const char* ends[] = {"Continue\\? \\[y/n\\] $"};
    EXPECT_EQ(take(lib.SendCmd(s, "ask", 0, 1, ends, 1, nullptr, 0.0f, nullptr, 0)), "Continue? [y/n] ");
    EXPECT_EQ(run(s, "n"), "no given\r\n");
    // Raw commands: what the shell sends back is collected by RecvCmdMsg.
    EXPECT_EQ(lib.SendRawCmd(s, "echo streamed"), 0);
    EXPECT_EQ(collect(s, "device> "), "echo streamed\r\nstreamed\r\ndevice> ");
    EXPECT_EQ(run(s, "echo alone"), "alone\r\n") << "a command after the stream gets its own answer";
    lib.Destory(s);
}

TEST_F(RemoteSessions, PrivilegeSwitchesRunInOrderAndAWrongPasswordFailsTheLogin) {
    const std::string port = peer("scripted_port");
    for (const auto& [password, status] : std::vector<std::pair<const char*, int>>{{"root-secret", 0}, {"wrong", 3}}) {
        SuCredential root{"", password};
        SuCredential* list[] = {&root};
        LoginParams params{};
        params.version = 1;
        params.protocol = "ssh";
        params.host = "127.0.0.1";
        params.port = port.c_str();
        params.username = "operator";
        params.password = "op-secret";
        params.loginorder = 1;
        params.nMultihopRouteID = -1;
        params.suCount = 1;
        params.suList = list;
        ProtocolSession* s = lib.GetProtocolObjectEx(&params);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), status) << password;
        if (status == 0) {
            EXPECT_EQ(run(s, "whoami"), "root\r\n");
        }
        lib.Destory(s);
    }
    // The switch of a session made with separate arguments.
    ProtocolSession* s = lib.GetProtocolObject2("ssh", "127.0.0.1", port.c_str(), "operator", "op-secret", "",
                                                "root-secret", -1, nullptr, 0, nullptr, false, 1, nullptr, nullptr);
    ASSERT_EQ(lib.Login(s), 0);
    EXPECT_EQ(run(s, "whoami"), "root\r\n");
    lib.Destory(s);
}

TEST_F(RemoteSessions, ARouteThroughAJumpHostReachesTheTarget) {
    const std::string user = peer("user"), jumpPort = peer("jump_port"), port = peer("target_port");
    RouteHop jump{"127.0.0.1", user.c_str(), "", "ssh", std::atoi(jumpPort.c_str())};
    RouteHop* route[] = {&jump};
    LoginParams params{};
    params.version = 1;
    params.protocol = "ssh";
    params.host = "127.0.0.1";
    params.port = port.c_str();
    params.username = user.c_str();
    params.loginorder = 1;
    params.nMultihopRouteID = 1;
    params.routeHops = route;
    params.routeHopCount = 1;
    const std::string key = peer("client_key");
    params.sshkeyfile = key.c_str();
    ProtocolSession* s = lib.GetProtocolObjectEx(&params);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(lib.Login(s), 0);
    EXPECT_EQ(run(s, "echo through the jump host"), "through the jump host\r\n");
    lib.Destory(s);
    // The route is taken: a hop nobody listens on fails the login with the connection-refused
    // status, though the target itself is there.
    RouteHop nowhere{"127.0.0.1", user.c_str(), "", "ssh", 1};
    route[0] = &nowhere;
    s = lib.GetProtocolObjectEx(&params);
    EXPECT_EQ(lib.Login(s), 2);
    lib.Destory(s);
}

TEST_F(RemoteSessions, TelnetLogsInByPromptsAndStreamsRawCommands) {
    const std::string port = peer("telnet_port");
    for (const auto& [password, status] : std::vector<std::pair<const char*, int>>{{"wrong", 3}, {"telnet-secret", 0}}) {
        ProtocolSession* s = lib.GetProtocolObject("telnet", "127.0.0.1", port.c_str(), "tester", password, nullptr,
                                                   nullptr, -1, nullptr, 0, nullptr, false);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), status) << password;
        if (status == 0) {
            EXPECT_EQ(run(s, "echo over telnet"), "over telnet\r\n");
            EXPECT_EQ(lib.SendRawCmd(s, "echo raw"), 0);
            EXPECT_EQ(collect(s, "zy$ "), "echo raw\r\nraw\r\nzy$ ");
        }
        lib.Destory(s);
    }
}

TEST_F(RemoteSessions, TwentyHostThreadsEachWithItsOwnSession) {
    std::vector<std::thread> threads;
    Findings findings;
    for (int t = 0; t < 20; ++t)
        threads.emplace_back([&, t] {
            ProtocolSession* s = t % 2 ? target() : device();
            if (!s || lib.Login(s) != 0) return findings.add("thread " + std::to_string(t) + " did not log in");
            for (int i = 0; i < 20; ++i) {
                const std::string word = "t" + std::to_string(t) + "i" + std::to_string(i);
                const std::string answer = run(s, "echo " + word);
                if (answer != word + "\r\n") findings.add("thread " + std::to_string(t) + ": " + answer);
            }
            lib.Destory(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.count(), 0) << findings.report();
}


// One host process with a thousand live sessions, each logged in and answering commands from 32
// host threads at once. Under the sanitizers a hundred: their costs make the thousand take minutes.
TEST_F(RemoteSessions, AThousandLiveSessionsInOneProcess) {
    const int kSessions = sanitizedBuild() ? 100 : 1000;
    constexpr int kThreads = 32;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kSessions + 200)) << "too few file descriptors allowed";

    std::vector<ProtocolSession*> sessions(kSessions, nullptr);
    Findings findings;
    const long before = residentKiB();
    auto onThreads = [&](const std::function<void(int)>& body) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < kSessions; i += kThreads) body(i);
            });
        for (auto& t : threads) t.join();
    };
    onThreads([&](int i) {
        ProtocolSession* s = device();
        if (!s || lib.Login(s) != 0) return findings.add("session " + std::to_string(i) + " did not log in");
        sessions[static_cast<size_t>(i)] = s;
    });
    ASSERT_EQ(findings.count(), 0) << findings.report();
    const long perSession = (residentKiB() - before) / kSessions;
    RecordProperty("resident_kib_per_session", static_cast<int>(perSession));
    std::printf("resident memory per live session: %ld KiB\n", perSession);
    for (int round = 0; round < 3; ++round)
        onThreads([&](int i) {
            const std::string word = "s" + std::to_string(i) + "r" + std::to_string(round);
            const std::string answer = run(sessions[static_cast<size_t>(i)], "echo " + word);
            if (answer != word + "\r\n") findings.add("session " + std::to_string(i) + ": " + answer);
        });
    EXPECT_EQ(findings.count(), 0) << findings.report();
    onThreads([&](int i) { lib.Destory(sessions[static_cast<size_t>(i)]); });
}

namespace {
int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}
}  // namespace

// Sessions left open at shut-down are closed by it, within its bound, and no thread of the
// module outlives it; the next start opens sessions again.
TEST_F(RemoteSessions, ShutDownClosesOpenSessionsAndLeavesNoThreadOfTheModule) {
    // A thread made and ended first: a sanitizer's own background thread starts with the first.
    std::thread([] {}).join();
    const int before = threadCount();
    ProtocolSession* shell = target();
    ProtocolSession* other = device();
    ASSERT_EQ(lib.Login(shell), 0);
    ASSERT_EQ(lib.Login(other), 0);
    ASSERT_GT(threadCount(), before) << "the module's loop thread runs";
    const auto started = std::chrono::steady_clock::now();
    lib.UninitializeLib();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // A thread that was joined may still be leaving the kernel's list for a moment.
    for (int i = 0; i < 200 && threadCount() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), before);
    ASSERT_EQ(lib.InitializeLib(), 0);
    ProtocolSession* again = target();
    EXPECT_EQ(lib.Login(again), 0);
    EXPECT_EQ(run(again, "echo again"), "again\r\n");
    lib.Destory(again);
}

// Telnet in a route: a telnet target through an ssh jump host's channel, and hosts reached from a
// telnet hop by commands typed in its shell. The shell at the end shows how it was reached.
TEST_F(RemoteSessions, RoutesWithTelnetHopsReachTheTargetByTheirShells) {
    const std::string user = peer("user"), key = peer("client_key"), known = peer("known_hosts");
    const std::string jumpPort = peer("jump_port"), telnetPort = peer("telnet_port"), targetPort = peer("target_port");
    // The hop's own clients: busybox's telnet, and ssh with the test's key and known hosts.
    const std::string profiles = folder() + "/profiles";
    ASSERT_EQ(mkdir(profiles.c_str(), 0700), 0);
    writeFile(profiles + "/hops.json",
              "{\"hop_telnet_command\": \"busybox telnet {host} {port}\", \"hop_ssh_command\": \"ssh -F /dev/null -o "
              "UserKnownHostsFile=" + known + " -o StrictHostKeyChecking=yes -o BatchMode=yes -i " + key +
              " -p {port} {user}@{host}\"}");
    setenv("ZYPROTOCOL_PROFILES", profiles.c_str(), 1);
    struct Case {
        const char* what;
        const char* protocol;
        std::string port, user, password;
        RouteHop hop;
        const char* check;  // a command whose answer shows where the final shell runs
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"telnet through an ssh jump host", "telnet", telnetPort, "tester", "telnet-secret",
         {"127.0.0.1", user.c_str(), "", "ssh", std::atoi(jumpPort.c_str())}, "cat /proc/$PPID/comm", "busybox\r\n"},
        {"telnet typed in a telnet hop's shell", "telnet", telnetPort, "tester", "telnet-secret",
         {"127.0.0.1", "tester", "telnet-secret", "telnet", std::atoi(telnetPort.c_str())},
         "pgrep -c -f 'busybox telnet 127.0.0.1'", "1\r\n"},
        {"ssh typed in a telnet hop's shell", "ssh", targetPort, user, "",
         {"127.0.0.1", "tester", "telnet-secret", "telnet", std::atoi(telnetPort.c_str())},
         "cat /proc/$PPID/comm", "sshd\r\n"},
    };
    for (const Case& c : cases) {
        RouteHop hop = c.hop;
        RouteHop* route[] = {&hop};
        LoginParams params{};
        params.version = 1;
        params.protocol = c.protocol;
        params.host = "127.0.0.1";
        params.port = c.port.c_str();
        params.username = c.user.c_str();
        params.password = c.password.empty() ? nullptr : c.password.c_str();
        params.loginorder = 1;
        params.sshkeyfile = key.c_str();
        params.nMultihopRouteID = 1;
        params.routeHops = route;
        params.routeHopCount = 1;
        params.strPluginName = "hops";
        ProtocolSession* s = lib.GetProtocolObjectEx(&params);
        ASSERT_NE(s, nullptr) << c.what;
        ASSERT_EQ(lib.Login(s), 0) << c.what;
        EXPECT_EQ(run(s, c.check), c.expected) << c.what;
        EXPECT_EQ(run(s, "echo reached"), "reached\r\n") << c.what;
        lib.Destory(s);
    }
    unsetenv("ZYPROTOCOL_PROFILES");
}
