/*
 * Gives each test its own temporary folder with a copy of the library and a script, and reads back
 * what both wrote there. The script's prelude appends each recorded call to calls.log beside the
 * script, while debug lines go to debug.log one level up; calls() and debugLines() parse those
 * files afresh on each use. A test writes its script, loads the library and makes its calls, and
 * TearDown unloads before deleting the tree. Separate helpers run code in a forked child under a
 * time limit, or run another program and capture its output.
 */
#include "Harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace zytest {

const std::string kEnter = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
const std::string kLeave = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<";

// The thread pairs sit just before the closing line. With endedThreads = 2 the result has nine
// lines: four opening ones, two pairs and kLeave.
std::vector<std::string> shutDownLines(int endedThreads) {
    std::vector<std::string> lines = {
        "ZYPythonEnviroment::unIntializePyton start",
        kEnter,
        "unIntializePyton::ReleaseSingletone m_pPytonLib",
        "unIntializePyton::delete m_pBuildLib",
    };
    for (int i = 0; i < endedThreads; ++i) {
        lines.push_back("unIntializePyton PyThreadState_Clear");
        lines.push_back("unIntializePyton PyThreadState_Delete");
    }
    lines.push_back(kLeave);
    return lines;
}

namespace {

// The log is opened in append mode and closed for each call, so a line is on disk before the
// recorded function's body runs. The repr of a str or bytes value escapes tabs and newlines, which
// keeps such a call on one line with tabs only between fields.
const char kPrelude[] = R"PY(
import os as _zy_os

_zy_record_file = _zy_os.path.join(_zy_os.path.dirname(_zy_os.path.abspath(__file__)), "calls.log")

def _zy_describe(value):
    return type(value).__name__ + "=" + repr(value)

def record(name, *args):
    with open(_zy_record_file, "a") as out:
        out.write("\t".join([name] + [_zy_describe(a) for a in args]) + "\n")

def recorded(function):
    def wrapper(*args):
        record(function.__name__, *args)
        return function(*args)
    wrapper.__name__ = function.__name__
    return wrapper

)PY";

// A non-zero return stops the nftw walk, so the first entry that cannot be removed ends the
// clean-up.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A final newline adds no empty entry, but blank lines inside count: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Streaming an empty file sets the fail bit on the output, so an empty source fails here too.
    // The assertion returns from this function only, not from its caller.
    ASSERT_TRUE(in && out) << "copying " << from;
}

}  // namespace

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // The second field of statm counts pages: with 4096-byte pages, 250 of them give 1000 KiB. An
    // unreadable file gives 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

IsolatedResult runIsolated(int timeoutSeconds, const std::function<void()>& body) {
    IsolatedResult result;
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, so the
        // flush above has to be explicit. Failures recorded in the child stay in its memory; only
        // the exit status carries them back.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    if (pid < 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs, so the loop can check the deadline every 10 ms
        // instead of blocking on a hang.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, so that it does not remain as a zombie.
            waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.finished = true;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string describe(const IsolatedResult& result) {
    if (!result.finished) return "hung (killed by the watchdog)";
    if (result.signal) return "crashed with signal " + std::to_string(result.signal);
    return "exited with " + std::to_string(result.exitStatus);
}

bool sanitizedBuild() {
#ifdef ZY_TEST_SANITIZED
    return true;
#else
    return false;
#endif
}

void LibraryHost::SetUp() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zytest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in NUL. If
    // it fails, root_ stays empty and TearDown deletes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    root_ = buffer.data();
    // The sanitizers see the runtime's allocations only through malloc.
    if (sanitizedBuild()) setenv("PYTHONMALLOC", "malloc", 1);
    useFolderNamed("lib");
}

// A test may call this again for another folder, but a name already used fails at mkdir. The debug
// log stays in root_ and is shared by these folders, while calls.log belongs to one folder.
void LibraryHost::useFolderNamed(const std::string& folderName) {
    folder_ = root_ + "/" + folderName;
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0) << folder_;
    copyFile(ZY_LIBRARY_PATH, folder_ + "/ZYProtocol.so");
    setenv("ZYPROTOCOL_DEBUG_OUTPUT", (root_ + "/debug.log").c_str(), 1);
}

void LibraryHost::TearDown() {
    unload();
    // FTW_DEPTH visits a folder after its contents, since remove() needs it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    if (!root_.empty()) nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void LibraryHost::writeScript(const std::string& body) {
    writeFile(folder_ + "/ZYProtocolInterface.py", std::string(kPrelude) + body + "\n");
}

void LibraryHost::removeScript() { ::remove((folder_ + "/ZYProtocolInterface.py").c_str()); }

void LibraryHost::load(int flags) {
    std::string error;
    // The handle is stored before either check, so TearDown can still unload a library whose load
    // reported an error.
    handle_ = loadLibrary(folder_ + "/ZYProtocol.so", flags, lib, error);
    ASSERT_NE(handle_, nullptr) << error;
    ASSERT_EQ(error, "");
}

void* LibraryHost::librarySymbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::string LibraryHost::take(CmdResult* r, const std::string& none) {
    if (!r) return none;
    // The text is copied by length, which keeps NUL bytes inside it, and before the record is
    // released.
    std::string text(r->text, static_cast<size_t>(r->length));
    lib.DelelteCmdResult(r);
    return text;
}

void LibraryHost::unload() {
    // Under the sanitizers the library stays mapped, so that its frames in a report at exit
    // can still be named.
    if (handle_ && !sanitizedBuild()) dlclose(handle_);
    // Clearing the handle makes a second unload harmless, as when TearDown follows a test that
    // unloaded by itself.
    handle_ = nullptr;
}

std::vector<Call> LibraryHost::calls() const {
    std::vector<Call> out;
    for (const std::string& line : lines(readFile(folder_ + "/calls.log"))) {
        Call call;
        std::istringstream in(line);
        // The first field is the name and the rest are arguments: "Login", a tab and "int=3" give
        // the name Login and one argument, "int=3".
        std::getline(in, call.name, '\t');
        for (std::string arg; std::getline(in, arg, '\t');) call.args.push_back(arg);
        out.push_back(call);
    }
    return out;
}

std::vector<std::string> LibraryHost::callNames() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.name);
    return out;
}

std::vector<std::string> LibraryHost::debugLines() const { return lines(readFile(root_ + "/debug.log")); }

void LibraryHost::clearDebugLines() const { truncate((root_ + "/debug.log").c_str(), 0); }

void LibraryHost::onThread(const std::function<void()>& body) { std::thread(body).join(); }

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    ProcessResult result;
    if (pipe(pipeFds) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        // putenv keeps the pointer it is given, so each string is duplicated and left allocated
        // until execvp replaces the process.
        for (const std::string& kv : extraEnv) putenv(strdup(kv.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must close its own write end, or the read loop below would never see end of file.
    close(pipeFds[1]);
    char buffer[4096];
    // Everything is read before waitpid: a child that fills the pipe blocks until someone reads,
    // so waiting first could deadlock.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace zytest
