// Allocation-failure torture: for every export path that allocates, the n-th allocation the
// library makes fails, for n = 1, 2, 3 ... until the operation completes without reaching it, once
// with only that allocation failing and once with every later one failing too. Each step must end
// with the export's success or its documented failure (its failure value and
// LIBERR_SCRIPT_FAILED), keep text the call did not own, leave no lock held (the next calls
// answer) and leave the library usable. Under AddressSanitizer, LeakSanitizer checks at exit
// that nothing leaked.
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "Harness.h"
#include "SessionScript.h"

using namespace zytest;

namespace {

const char kTortureScript[] = R"PY(
def SendCmd(O, S, command, *rest):
    O.append(b'answer:' + command)
    return 0

def SendRawCmd(S, command):
    for _ in range(int(command)):
        ZYProtocol.notify(S[0].handle, 2, b'0123456789abcdef')
    return 0

def Pwd(S, O):
    O.append(b'/home/user')
    return 0

def Cd(S, O, path):
    O.append(b'250 ' + path)
    return 0

def List(S, path, O):
    for i in range(200):
        O.append([b'name%d' % i, b'/home/name%d' % i, i, 0, b'-rw-r--r--', b'user', i, 1.0, 2.0, 3.0])
    return 0

class Download:
    pass

def GetHttpObject(O, *args):
    O.append(Download())
    return 0

def DestroyHttpObj(H):
    return 0
)PY";

// What one step of an operation came to.
enum class Step { Succeeded, FailedAsDocumented, Wrong };

class Torture : public LibraryHost {
protected:
    void SetUp() override {
        LibraryHost::SetUp();
        writeScript(std::string(kSessionScript) + kTortureScript);
        load();
        arm_ = reinterpret_cast<void (*)(long, int)>(librarySymbol("zyTortureArm"));
        disarm_ = reinterpret_cast<long (*)()>(librarySymbol("zyTortureDisarm"));
        ASSERT_TRUE(arm_ && disarm_) << "not the library built for the allocation-failure tests";
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    void TearDown() override {
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }

    ProtocolSession* openLoggedIn(const char* protocol) {
        ProtocolSession* s =
            lib.GetProtocolObject(protocol, "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, false);
        EXPECT_NE(s, nullptr);
        if (s) {
            EXPECT_EQ(lib.Login(s), 0);
        }
        return s;
    }
    static std::string textOf(CmdResult* r) { return r ? std::string(r->text, static_cast<size_t>(r->length)) : ""; }
    // Reads the last error once (reading it clears it), right after the export.
    int code() { return lastCode_ = lib.GetLibLastError(); }
    Step failedIf(bool failed, int code) const {
        if (!failed) return Step::Succeeded;
        return code == LIBERR_SCRIPT_FAILED ? Step::FailedAsDocumented : Step::Wrong;
    }
    // Another thread's calls answer: no step left a lock held.
    void expectOtherThreadsAnswer() {
        bool answered = false;
        onThread([&] {
            ProtocolSession* s = openLoggedIn("telnet");
            CmdResult* r = lib.SendCmd(s, "other", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
            answered = textOf(r) == "answer:other";
            lib.DelelteCmdResult(r);
            lib.Destory(s);
        });
        EXPECT_TRUE(answered);
    }

    // Steps `operation` through its allocations in both modes; `after` checks what each step left
    // (with the counter off). Answers the steps run.
    long torture(const char* name, const std::function<Step()>& operation, const std::function<void(Step)>& after,
                 const std::function<void()>& before = [] {}) {
        long steps = 0;
        for (int keepFailing = 0; keepFailing < 2; ++keepFailing) {
            for (long n = 1; n < 100000; ++n) {
                SCOPED_TRACE(std::string(name) + (keepFailing ? ", keep failing" : ", fail once") + ", allocation " +
                             std::to_string(n));
                before();
                lastStep_ = n;
                keepFailing_ = keepFailing;
                arm_(n, keepFailing);
                const Step step = operation();
                const long counted = disarm_();
                ++steps;
                EXPECT_NE(step, Step::Wrong) << "the last error was " << lastCode_;
                after(step);
                if (HasFailure()) return steps;
                if (counted < n) {
                    EXPECT_EQ(step, Step::Succeeded) << "no allocation failed, yet it failed";
                    break;
                }
            }
        }
        expectOtherThreadsAnswer();
        std::printf("%s: %ld steps\n", name, steps);
        return steps;
    }

    int lastCode_ = 0;
    long lastStep_ = 0;  // the step armed, for an operation that arms again after its set-up
    int keepFailing_ = 0;
    void (*arm_)(long, int) = nullptr;
    long (*disarm_)() = nullptr;
};

}  // namespace

TEST_F(Torture, StartUpAndShutDown) {
    const auto sessionWorks = [&] {
        ProtocolSession* s = openLoggedIn("telnet");
        CmdResult* r = lib.SendCmd(s, "up", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
        EXPECT_EQ(textOf(r), "answer:up");
        lib.DelelteCmdResult(r);
        lib.Destory(s);
    };
    torture(
        "InitializeLib",
        [&] {
            // A failed start answers 1; it sets no code of its own.
            const int answer = lib.InitializeLib();
            const int error = code();
            if (answer == 0) return Step::Succeeded;
            return answer == 1 && (error == LIBERR_NONE || error == LIBERR_SCRIPT_FAILED) ? Step::FailedAsDocumented
                                                                                         : Step::Wrong;
        },
        [&](Step step) {
            if (step != Step::Succeeded) {
                EXPECT_EQ(lib.InitializeLib(), 0);
            }
            sessionWorks();
        },
        [&] { ASSERT_NE(lib.UninitializeLib(), 0); });
    // A stop cut short leaves the library running; either way it starts and stops again.
    torture(
        "UninitializeLib",
        [&] {
            // A logged-in session for the stop to end, made with the counter off.
            disarm_();
            ProtocolSession* s = openLoggedIn("telnet");
            arm_(lastStep_, keepFailing_);
            const int answer = lib.UninitializeLib();
            const int error = code();
            (void)s;
            return failedIf(answer == 0, error);
        },
        [&](Step step) {
            if (step != Step::Succeeded) {
                EXPECT_NE(lib.UninitializeLib(), 0);
            }
            EXPECT_EQ(lib.InitializeLib(), 0);
            sessionWorks();
        });
}

TEST_F(Torture, SessionCreation) {
    RouteHop hop{"a", "b", "c", "d", 1};
    RouteHop* hops[] = {&hop};
    LoginParams params{};
    params.version = 1;
    params.protocol = "ssh";
    params.host = "h";
    params.port = "22";
    params.username = "u";
    params.password = "p";
    const std::function<ProtocolSession*()> makers[] = {
        [&] { return lib.GetProtocolObject("ssh", "h", "22", "u", "p", "su", "sp", 3, hops, 1, "plugin", false); },
        [&] { return lib.GetProtocolObject2("ssh", "h", "22", "u", "p", "su", "sp", 3, hops, 1, "plugin", false, 2, "k", "kp"); },
        [&] { return lib.GetProtocolObjectEx(&params); },
    };
    const char* names[] = {"GetProtocolObject", "GetProtocolObject2", "GetProtocolObjectEx"};
    for (int i = 0; i < 3; ++i) {
        ProtocolSession* made = nullptr;
        torture(
            names[i],
            [&] {
                made = makers[i]();
                // A handle with the code: made, but its observer could not be registered.
                const int error = code();
                return made && error == 0 ? Step::Succeeded : failedIf(true, error);
            },
            [&](Step) {
                if (made) lib.Destory(made);
                made = nullptr;
                ProtocolSession* again = makers[i]();
                EXPECT_NE(again, nullptr);
                EXPECT_EQ(lib.GetLibLastError(), 0);
                lib.Destory(again);
            });
    }
}

TEST_F(Torture, CommandsKeepTheTextTheyDidNotOwn) {
    ProtocolSession* s = openLoggedIn("ftp");
    const std::function<CmdResult*()> commands[] = {
        [&] { return lib.SendCmd(s, "show", 1, 2, nullptr, 0, "\n", 0.5f, nullptr, 0); },
        [&] { return lib.Pwd(s); },
        [&] { return lib.Cd(s, "/tmp"); },
    };
    const char* names[] = {"SendCmd", "Pwd", "Cd"};
    const char* answers[] = {"answer:show", "/home/user", "250 /tmp"};
    for (int i = 0; i < 3; ++i) {
        torture(
            names[i],
            [&] {
                CmdResult* r = commands[i]();
                const int error = code();
                const bool ok = textOf(r) == answers[i];
                lib.DelelteCmdResult(r);
                return r ? (ok ? Step::Succeeded : Step::Wrong) : failedIf(true, error);
            },
            [&](Step) {
                CmdResult* r = commands[i]();
                EXPECT_EQ(textOf(r), answers[i]);
                lib.DelelteCmdResult(r);
            });
    }
    // Received text waits through failed commands: pushed before each step, all of it taken after.
    std::string pushed;
    for (int i = 0; i < 4; ++i) pushed += "0123456789abcdef";
    ProtocolSession* telnet = openLoggedIn("telnet");
    torture(
        "SendCmd beside received text",
        [&] {
            CmdResult* r = lib.SendCmd(telnet, "show", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
            const int error = code();
            lib.DelelteCmdResult(r);
            return failedIf(!r, error);
        },
        [&](Step) {
            CmdResult* r = lib.RecvCmdMsg(telnet);
            EXPECT_EQ(textOf(r), pushed);
            lib.DelelteCmdResult(r);
        },
        [&] { ASSERT_EQ(lib.SendRawCmd(telnet, "4"), 0); });
    lib.Destory(telnet);
    lib.Destory(s);
}

TEST_F(Torture, TakingAFullBufferLosesNothing) {
    ProtocolSession* s = openLoggedIn("telnet");
    std::string full;
    for (int i = 0; i < 4096; ++i) full += "0123456789abcdef";
    // The buffer is filled past its size with the counter off, then taken with it on.
    long steps = 0;
    for (int keepFailing = 0; keepFailing < 2; ++keepFailing) {
        for (long n = 1;; ++n) {
            ASSERT_EQ(lib.SendRawCmd(s, "5000"), 0);
            arm_(n, keepFailing);
            CmdResult* r = lib.RecvCmdMsg(s);
            const long counted = disarm_();
            ++steps;
            if (r) {
                EXPECT_EQ(textOf(r), full);
                lib.DelelteCmdResult(r);
            } else {
                EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
                // Not taken: all of it is still there.
                CmdResult* again = lib.RecvCmdMsg(s);
                EXPECT_EQ(textOf(again), full) << "allocation " << n;
                lib.DelelteCmdResult(again);
            }
            if (HasFailure() || counted < n) break;
        }
    }
    expectOtherThreadsAnswer();
    std::printf("RecvCmdMsg on a full buffer: %ld steps\n", steps);
    lib.Destory(s);
}

TEST_F(Torture, ListingsAndHttpObjectsAndNotify) {
    ProtocolSession* s = openLoggedIn("ftp");
    torture(
        "List of 200 records",
        [&] {
            FileObject* chain = lib.List(s, "/home");
            const int error = code();
            int count = 0;
            for (FileObject* f = chain; f;) {
                FileObject* next = f->next;
                lib.DeleteFileObject(f);
                f = next;
                ++count;
            }
            // Out of memory part way, the records made so far come with the code.
            if (count == 200) return error == 0 ? Step::Succeeded : Step::Wrong;
            return failedIf(true, error);
        },
        [](Step) {});
    HttpObject* made = nullptr;
    torture(
        "GetHttpObject",
        [&] {
            made = lib.GetHttpObject("http://h/f", "user", "secret", 1, 2);
            return failedIf(!made, code());
        },
        [&](Step) {
            if (made) lib.DestoryHttpObj(made);
            made = nullptr;
        });
    // The script pushes ten texts; without memory a push is dropped whole, never cut.
    ProtocolSession* telnet = openLoggedIn("telnet");
    torture(
        "notify",
        [&] {
            const int answer = lib.SendRawCmd(telnet, "10");
            return failedIf(answer != 0, code());
        },
        [&](Step) {
            CmdResult* r = lib.RecvCmdMsg(telnet);
            const std::string text = textOf(r);
            lib.DelelteCmdResult(r);
            EXPECT_EQ(text.size() % 16, 0u);
            for (size_t at = 0; at + 16 <= text.size(); at += 16) EXPECT_EQ(text.substr(at, 16), "0123456789abcdef");
        });
    lib.Destory(telnet);
    lib.Destory(s);
}
