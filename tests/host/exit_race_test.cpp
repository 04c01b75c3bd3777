// Hosts whose threads start, stop and call the library while the process exits: the exit handlers
// (the library's own unload among them) run while those threads go on. Each run is a child
// process; every one must exit with status 0, no signal and nothing written.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "Harness.h"
#include "QuietSessionScript.h"

using namespace zytest;

namespace {

// A session script that answers at once.
const std::string kQuickScript = std::string(kQuietSessionScript) + R"PY(
def SendCmd(O, S, command, *rest):
    O.append(b"answer:" + command)
    return 0
)PY";

// A thread of the script (started by the first start only) that calls the library through ctypes
// all the time, during the exit too. It keeps the runtime from being finalised at exit.
const char kCallingThread[] = R"PY(
import ctypes, os, sys, threading, time

def _call_the_library():
    lib = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ZYProtocol.so"))
    while True:
        lib.GetLibLastError()
        lib.Pwd(ctypes.c_void_p(8))
        lib.InitializeLib()
        time.sleep(0.0005)

if not hasattr(sys, "_zy_calling_thread"):
    sys._zy_calling_thread = threading.Thread(target=_call_the_library, daemon=True)
    sys._zy_calling_thread.start()
)PY";

// A Python host: threads of its own call the library through ctypes (which gives the interpreter
// up around each call) while the host's main thread ends and the runtime finalises, ending every
// thread that then asks for the interpreter.
const char kPythonHost[] = R"PY(
import ctypes, sys, threading, time
lib = ctypes.CDLL(sys.argv[1])
run = int(sys.argv[2])
lib.GetProtocolObject.restype = ctypes.c_void_p
lib.GetProtocolObject.argtypes = [ctypes.c_char_p] * 7 + [ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                                          ctypes.c_char_p, ctypes.c_bool]
lib.Login.argtypes = [ctypes.c_void_p]
lib.SendCmd.restype = ctypes.c_void_p
lib.SendCmd.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                        ctypes.c_int, ctypes.c_char_p, ctypes.c_float, ctypes.c_void_p, ctypes.c_int]
lib.DelelteCmdResult.argtypes = [ctypes.c_void_p]
lib.Destory.argtypes = [ctypes.c_void_p]

def cycle(keep_sessions):
    while True:
        lib.InitializeLib()
        s = lib.GetProtocolObject(b"ssh", b"host", b"22", b"user", b"password", None, None, -1, None, 0, None, True)
        if s:
            lib.Login(s)
            lib.DelelteCmdResult(lib.SendCmd(s, b"command", 0, 0, None, 0, None, 0.0, None, 0))
            if not keep_sessions:
                lib.Destory(s)
        lib.UninitializeLib()

for i in range(4):
    threading.Thread(target=cycle, args=((run + i) % 3 == 0,), daemon=True).start()
time.sleep((2 + run * 7 % 40) / 1000)
)PY";

constexpr int kRuns = 200;
constexpr int kParallel = 6;
constexpr int kRunTimeoutSeconds = 30;

struct Child {
    pid_t pid = -1;
    std::string outputFile;
    std::chrono::steady_clock::time_point deadline;
};

class ExitRace : public LibraryHost {
protected:
    // Runs `argv` followed by the run's number kRuns times, kParallel at a time, each under a
    // watchdog; answers one line per run that crashed, hung, failed or wrote anything.
    std::vector<std::string> runAll(const std::vector<std::string>& argv) {
        // The debug sink would only slow the runs down.
        unsetenv("ZYPROTOCOL_DEBUG_OUTPUT");
        std::vector<std::string> failures;
        std::vector<Child> running;
        int next = 0;
        while (next < kRuns || !running.empty()) {
            while (next < kRuns && static_cast<int>(running.size()) < kParallel) running.push_back(start(argv, next++));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (auto it = running.begin(); it != running.end();) {
                int status = 0;
                pid_t done = waitpid(it->pid, &status, WNOHANG);
                if (done == 0 && std::chrono::steady_clock::now() > it->deadline) {
                    kill(it->pid, SIGKILL);
                    waitpid(it->pid, &status, 0);
                    failures.push_back(it->outputFile + ": hung");
                } else if (done == 0) {
                    ++it;
                    continue;
                } else {
                    const std::string output = readFile(it->outputFile);
                    std::ostringstream what;
                    if (WIFSIGNALED(status)) what << " signal " << WTERMSIG(status);
                    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) what << " exit status " << WEXITSTATUS(status);
                    if (!output.empty()) what << " wrote: " << output.substr(0, 300);
                    if (!what.str().empty()) failures.push_back(it->outputFile + ":" + what.str());
                }
                ::remove(it->outputFile.c_str());
                it = running.erase(it);
            }
        }
        return failures;
    }

    static std::string summary(const std::vector<std::string>& failures) {
        std::ostringstream s;
        s << failures.size() << " of " << kRuns << " runs went wrong";
        for (size_t i = 0; i < failures.size() && i < 5; ++i) s << "\n  " << failures[i];
        return s.str();
    }

private:
    Child start(const std::vector<std::string>& argv, int number) {
        Child run;
        run.outputFile = folder() + "/run" + std::to_string(number) + ".out";
        run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
        const std::string numberText = std::to_string(number);
        fflush(nullptr);
        run.pid = fork();
        if (run.pid == 0) {
            const int fd = open(run.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(const_cast<char*>(numberText.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return run;
    }
};

}  // namespace

TEST_F(ExitRace, HostThreadsThatStartStopAndCallWhileMainReturns) {
    writeScript(kQuickScript);
    const auto failures = runAll({ZY_EXIT_RACE_HOST, folder() + "/ZYProtocol.so"});
    EXPECT_TRUE(failures.empty()) << summary(failures);
}

TEST_F(ExitRace, AScriptThreadThatCallsTheLibraryDuringTheExit) {
    writeScript(std::string(kQuickScript) + kCallingThread);
    const auto failures = runAll({ZY_EXIT_RACE_HOST, folder() + "/ZYProtocol.so"});
    EXPECT_TRUE(failures.empty()) << summary(failures);
}

TEST_F(ExitRace, PythonHostThreadsThatTheRuntimeEndsInsideTheLibrary) {
    if (sanitizedBuild()) GTEST_SKIP() << "the Python host is not built with the sanitizers";
    writeScript(kQuickScript);
    const auto failures = runAll({ZY_PYTHON_EXECUTABLE, "-c", kPythonHost, folder() + "/ZYProtocol.so"});
    EXPECT_TRUE(failures.empty()) << summary(failures);
}
