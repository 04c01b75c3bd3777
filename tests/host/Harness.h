#pragma once
// Drives the built library as a host does: a fresh folder per test holding a copy of the library
// and a test-specific script module, the debug sink pointed at a file there, dlopen and dlsym.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryLoader.h"
#include "ZYProtocol.h"

namespace zytest {

// One call the script recorded: its name and each argument as "type=repr".
struct Call {
    std::string name;
    std::vector<std::string> args;
};

class LibraryHost : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The folder the library is copied into (created by SetUp); `folderName` picks its last part.
    const std::string& folder() const { return folder_; }
    void useFolderNamed(const std::string& folderName);

    // Writes the script module: a prelude with `record(name, *args)` and the `@recorded`
    // decorator, then `body`.
    void writeScript(const std::string& body);
    void removeScript();
    // Loads the library copy (RTLD_NOW plus `flags`) and resolves every export.
    void load(int flags = 0);
    void unload();
    // A symbol of the loaded library beyond its exports, or null.
    void* librarySymbol(const char* name) const;
    // The text of a result, which is released; `none` for no result.
    std::string take(CmdResult* r, const std::string& none = "<null>");

    std::vector<Call> calls() const;
    std::vector<std::string> callNames() const;
    std::vector<std::string> debugLines() const;
    void clearDebugLines() const;

    // Runs `body` on a new thread and waits for it.
    static void onThread(const std::function<void()>& body);

    Exports lib;

private:
    std::string root_;    // removed at the end
    std::string folder_;  // holds the library and the script
    void* handle_ = nullptr;
};

// Debug lines the runtime writes around each outermost acquisition.
extern const std::string kEnter;
extern const std::string kLeave;
// The debug lines of a shut-down; each thread that took the interpreter and ended since the last
// release adds one Clear and Delete pair. The runtime itself stays: no finalisation lines.
std::vector<std::string> shutDownLines(int endedThreads = 0);

// Reads a whole file ("" when missing).
// The process's resident memory now.
long residentKiB();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// Runs a program, waits, returns its exit status (-1 on a signal) and what it printed.
struct ProcessResult {
    int status = -1;
    std::string output;
};
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// Runs `body` in a child process with a watchdog: a hang or a crash there fails one case, not the
// suite. The child exits 0 unless `body` recorded a test failure.
struct IsolatedResult {
    bool finished = false;  // false: killed by the watchdog
    int exitStatus = -1;    // -1 when ended by a signal
    int signal = 0;
    bool ok() const { return finished && exitStatus == 0; }
};
IsolatedResult runIsolated(int timeoutSeconds, const std::function<void()>& body);
std::string describe(const IsolatedResult& result);

bool sanitizedBuild();

// Collects what went wrong on any thread; reported once at the end.
class Findings {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (list_.size() < 20) list_.push_back(what);
        ++count_;
    }
    template <typename T>
    void expectIn(T value, std::initializer_list<T> allowed, const char* what) {
        for (T a : allowed)
            if (a == value) return;
        std::ostringstream s;
        s << what << " gave " << value;
        add(s.str());
    }
    std::string report() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ostringstream s;
        s << count_ << " findings";
        for (const std::string& f : list_) s << "\n  " << f;
        return s.str();
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    int count_ = 0;
};

}  // namespace zytest
