// Start, stop and restart of the library as a host sees them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Harness.h"

using namespace zytest;

namespace {

// Checks how the library starts, stops and restarts by loading it beside a Python module that each
// test writes, then comparing return values with two logs: the calls the module recorded and the
// debug lines the library wrote. The module has to be in place before the start that imports it,
// and a log is emptied when an exact comparison must not see an earlier phase. Scenarios that
// could hang, or that need a real process exit, run in a child process. The list here is the debug
// output of a successful first start, compared exactly, trailing space included.
const std::vector<std::string> kFirstStart = {
    "initializePython: PySys_ResetWarnOptions",
    "initializePython: Py_Initialize",
    "initializePython: PyEval_InitThreads",
    kEnter,
    "initPythonModule: PyImport_ImportModule succeed :) ",
    kLeave,
};

class Lifecycle : public LibraryHost {};

}  // namespace

// The version can be read without initialising the library. The return value counts the characters
// copied, without the terminator.
TEST_F(Lifecycle, VersionIsCopiedWithinTheBufferAndLeavesTheLastError) {
    writeScript("");
    load();
    struct Case {
        int size;
        const char* text;
        int copied;
    };
    // A size of 8 just holds the seven characters and the terminator. A size of 4 leaves room for
    // three, so the text is "0.0" and the result 3; a size of 1 leaves room for the terminator
    // alone.
    for (const Case& c : {Case{8, "0.0.0.2", 7}, Case{100, "0.0.0.2", 7}, Case{7, "0.0.0.", 6}, Case{4, "0.0", 3},
                          Case{1, "", 0}}) {
        char buffer[128];
        // Filling the buffer first makes a missing terminator visible, since no zero byte is there
        // by chance.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(lib.GetLibVersion(buffer, c.size), c.copied) << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
    }
    char untouched[4] = {'x', 'x', 'x', '\0'};
    // With a zero or negative size there is no room even for a terminator, so nothing may be
    // written. A null buffer also gives 0.
    EXPECT_EQ(lib.GetLibVersion(untouched, 0), 0);
    EXPECT_EQ(lib.GetLibVersion(untouched, -5), 0);
    EXPECT_STREQ(untouched, "xxx");
    EXPECT_EQ(lib.GetLibVersion(nullptr, 8), 0);
}

// The second start answers 2 and leaves the last error at 0. The two exports signal success in
// opposite ways: InitializeLib with 0, UninitializeLib with a value other than 0.
TEST_F(Lifecycle, InitializeTwiceAnswersAlreadyInitialised) {
    writeScript("");
    load();
    EXPECT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(lib.InitializeLib(), 2);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_NE(lib.UninitializeLib(), 0);
}

// The module would record its import if the stop started the runtime, so two empty logs show that
// nothing ran.
TEST_F(Lifecycle, UninitializeWithoutInitializeSucceedsQuietly) {
    writeScript("record('imported')");
    load();
    EXPECT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(debugLines().empty());
}

TEST_F(Lifecycle, FirstStartAndShutDownWriteTheirLinesInOrder) {
    writeScript("");
    load();
    ASSERT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(debugLines(), kFirstStart);
    // Empties the log so that the next comparison covers the stop alone.
    clearDebugLines();
    ASSERT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(debugLines(), shutDownLines());
}

// No module is written before the first start, so its import fails. The start answers 1 while the
// last error stays 0; the reason appears in the debug lines only. Those lines end with the start
// being undone.
TEST_F(Lifecycle, MissingModuleFailsThenStartsOnceTheModuleIsThere) {
    load();
    EXPECT_EQ(lib.InitializeLib(), 1);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    const std::vector<std::string> failed = {
        "initializePython: PySys_ResetWarnOptions",
        "initializePython: Py_Initialize",
        "initializePython: PyEval_InitThreads",
        kEnter,
        "initPythonModule: PyImport_ImportModule failed :( ",
        "initPythonModule: ModuleNotFoundError: No module named 'ZYProtocolInterface'",
        kLeave,
        "ZYPythonEnviroment::unIntializePyton start",
        kEnter,
        kLeave,
    };
    EXPECT_EQ(debugLines(), failed);

    // The same loaded library is started again, which shows that a failed start does not leave it
    // marked as initialised.
    writeScript("record('imported')");
    EXPECT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
    EXPECT_NE(lib.UninitializeLib(), 0);
}

// A start can fail because the module raises, because it does not compile or because something it
// imports is missing. Each case must answer 1, print nothing and log the traceback.
TEST_F(Lifecycle, BrokenModulesFailTheStartAndWriteWhyToTheDebugSinkOnly) {
    struct Case {
        const char* body;
        const char* lastLine;  // the last line of the traceback
    };
    for (const Case& c : {Case{"raise RuntimeError('broken on purpose')", "initPythonModule: RuntimeError: broken on purpose"},
                          Case{"def broken(:\n    pass", "initPythonModule: SyntaxError: invalid syntax"},
                          Case{"import module_that_does_not_exist_anywhere",
                               "initPythonModule: ModuleNotFoundError: No module named 'module_that_does_not_exist_anywhere'"}}) {
        SCOPED_TRACE(c.body);
        writeScript(c.body);
        load();
        const ProcessResult quiet = [&] {
            // The runtime must not print the traceback: only debug lines are written.
            fflush(stderr);
            // Descriptor 2 itself is redirected, so text written by the runtime is caught as well
            // as the test's own. The saved copy puts it back before the file is read, and flushing
            // before each switch keeps buffered text on its proper side.
            int saved = dup(2);
            std::string capture = folder() + "/stderr.txt";
            int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            close(fd);
            int result = lib.InitializeLib();
            fflush(stderr);
            dup2(saved, 2);
            close(saved);
            return ProcessResult{result, readFile(capture)};
        }();
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.output, "");
        EXPECT_EQ(lib.GetLibLastError(), 0);
        const std::vector<std::string> lines = debugLines();
        // The search for the release starts at the failure line, because a leave line may also
        // occur elsewhere in the log.
        auto failed = std::find(lines.begin(), lines.end(), "initPythonModule: PyImport_ImportModule failed :( ");
        ASSERT_NE(failed, lines.end());
        auto leave = std::find(failed, lines.end(), kLeave);
        ASSERT_NE(leave, lines.end());
        // The traceback sits between the failure line and the release.
        ASSERT_GT(leave - failed, 1);
        EXPECT_EQ(*(leave - 1), c.lastLine);
        // The traceback header is required for the cases that ran some code; the module that does
        // not compile is let off by the second condition.
        EXPECT_TRUE(std::find(failed, leave, "initPythonModule: Traceback (most recent call last):") != leave ||
                    std::string(c.body).find("def broken") != std::string::npos);
        EXPECT_EQ(lines.back(), kLeave);
        clearDebugLines();
        // Each case starts with a freshly loaded library rather than one that has already failed.
        unload();
    }
}

TEST_F(Lifecycle, RestartsManyTimesInOneProcess) {
    writeScript("import threading, json\nrecord('imported')\ndef destorySingletone():\n    record('destorySingletone')\n    return 0");
    load();
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(lib.InitializeLib(), 0) << round;
        ASSERT_NE(lib.UninitializeLib(), 0) << round;
    }
    // Each start must import the module again and each stop must call destorySingletone, so the
    // log is five strict pairs.
    std::vector<std::string> expected;
    for (int round = 0; round < 5; ++round) {
        expected.push_back("imported");
        expected.push_back("destorySingletone");
    }
    EXPECT_EQ(callNames(), expected);
}

// The module's destorySingletone may be absent, raise, return something that is not a number or
// not be callable. None of these may make the stop fail or set the last error.
TEST_F(Lifecycle, SingletonTeardownFailuresAreSwallowedAndWritten) {
    struct Case {
        const char* body;
        const char* errorLine;  // written between the singleton line and the next; "" for none
    };
    // An absent function and a text result write no line of their own; only the exception and the
    // object that cannot be called do.
    for (const Case& c : {Case{"", ""}, Case{"def destorySingletone():\n    raise ValueError('x')", "destorySingletone: ValueError: x"},
                          Case{"def destorySingletone():\n    return 'not a number'", ""},
                          Case{"destorySingletone = 5", "destorySingletone: TypeError: 'int' object is not callable"}}) {
        SCOPED_TRACE(c.body);
        writeScript(c.body);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
        clearDebugLines();
        EXPECT_NE(lib.UninitializeLib(), 0);
        EXPECT_EQ(lib.GetLibLastError(), 0);
        std::vector<std::string> lines = debugLines();
        if (*c.errorLine) {
            // Guards the index below, which expects the error third from the end, with two more
            // lines of the stop after it.
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines[lines.size() - 3], c.errorLine);
        }
        // With the error line taken out, the rest must equal a normal stop, so a failing teardown
        // skips no later step. The rfind test at position 0 means "starts with".
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("destorySingletone: ", 0) == 0; }),
                    lines.end());
        EXPECT_EQ(lines, shutDownLines());
        // The library must still be able to start and stop after the failed teardown.
        EXPECT_EQ(lib.InitializeLib(), 0);
        EXPECT_NE(lib.UninitializeLib(), 0);
        unload();
    }
}

TEST_F(Lifecycle, ScriptSeesArgvAndTheLibraryFolderFirstOnItsSearchPaths) {
    writeScript(
        "import sys, os\n"
        "record('argv', sys.argv)\n"
        "record('head', sys.path[:2])\n"
        "record('cwd', '' in sys.path or os.getcwd() in sys.path)\n"
        "record('PATH', os.environ.get('PATH'))\n"
        "record('count', sys.path.count(sys.path[0]), sys.path.count(sys.path[1]))\n");
    // A known PATH, set before the start that extends it, makes the exact text to compare
    // predictable.
    setenv("PATH", "/usr/bin:/bin", 1);
    load();
    // Restarts add nothing twice.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(lib.InitializeLib(), 0);
        ASSERT_NE(lib.UninitializeLib(), 0);
    }
    const std::string f = folder();
    const auto c = calls();
    // Three rounds with five records each. Record k of round r is at 5 * r + k, so PATH in the
    // last round is at 13.
    ASSERT_EQ(c.size(), 15u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(c[5 * round].args, std::vector<std::string>{"list=['" + f + "/ZYProtocolInterface.py']"});
        EXPECT_EQ(c[5 * round + 1].args, std::vector<std::string>{"list=['" + f + "', '" + f + "/zy.dat']"});
        // False means that the current directory is on the search path neither as an empty entry
        // nor by its name.
        EXPECT_EQ(c[5 * round + 2].args, std::vector<std::string>{"bool=False"});
        EXPECT_EQ(c[5 * round + 3].args, std::vector<std::string>{"str='/usr/bin:/bin:" + f + "'"});
        // Both leading entries occur once in every round, so restarts do not pile up copies.
        EXPECT_EQ(c[5 * round + 4].args, (std::vector<std::string>{"int=1", "int=1"}));
    }
    // The change is also visible in the host's own environment, and it stays there after the stop.
    EXPECT_EQ(std::string(getenv("PATH")), "/usr/bin:/bin:" + f);
}

// A module of the same name that raises is put on PYTHONPATH. If it were found first, the start
// would fail instead of recording 'imported'.
TEST_F(Lifecycle, TheModuleBesideTheLibraryWinsOverOneEarlierOnTheSearchPath) {
    const std::string elsewhere = folder() + "/../elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    writeFile(elsewhere + "/ZYProtocolInterface.py", "raise RuntimeError('the wrong module was imported')\n");
    // Has to be set before the start, because the interpreter reads it while initialising.
    setenv("PYTHONPATH", elsewhere.c_str(), 1);
    writeScript("record('imported')");
    load();
    EXPECT_EQ(lib.InitializeLib(), 0);
    // Removed again so that nothing run later in this process inherits it.
    unsetenv("PYTHONPATH");
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
    EXPECT_NE(lib.UninitializeLib(), 0);
}

// A colon separates entries in PATH, so a folder with one in its name cannot be written there as a
// single entry. The library leaves PATH alone, logs why and still starts.
TEST_F(Lifecycle, AFolderNameWithAColonLeavesPathAlone) {
    useFolderNamed("odd:name");
    writeScript("");
    setenv("PATH", "/usr/bin:/bin", 1);
    load();
    ASSERT_EQ(lib.InitializeLib(), 0);
    EXPECT_STREQ(getenv("PATH"), "/usr/bin:/bin");
    const std::vector<std::string> lines = debugLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "initializePython: the library folder holds \":\"; PATH left as it was"),
              lines.end());
    EXPECT_NE(lib.UninitializeLib(), 0);
}

TEST_F(Lifecycle, AChangedModuleOnDiskIsWhatTheNextStartRuns) {
    // The module and its package are imported afresh at every start.
    writeFile(folder() + "/zyhelper.py", "VERSION = 1\n");
    writeScript("import zyhelper\nrecord('version', zyhelper.VERSION)");
    load();
    ASSERT_EQ(lib.InitializeLib(), 0);
    ASSERT_NE(lib.UninitializeLib(), 0);
    // Newer modification time and another size: no cached byte code is mistaken for it.
    writeFile(folder() + "/zyhelper.py", "VERSION = 22\n");
    writeScript("import zyhelper\nrecord('version', zyhelper.VERSION, 'changed')");
    // Python compares a source file's time in whole seconds with the one in its cached byte code,
    // so two quick writes could look alike. Moving both files five seconds ahead, after writing
    // them, keeps them apart.
    struct timespec later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
    utimensat(AT_FDCWD, (folder() + "/zyhelper.py").c_str(), later, 0);
    utimensat(AT_FDCWD, (folder() + "/ZYProtocolInterface.py").c_str(), later, 0);
    ASSERT_EQ(lib.InitializeLib(), 0);
    ASSERT_NE(lib.UninitializeLib(), 0);
    const auto c = calls();
    // One record for each start: the first must hold the old version, the second the new one with
    // the extra argument.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].args, std::vector<std::string>{"int=1"});
    EXPECT_EQ(c[1].args, (std::vector<std::string>{"int=22", "str='changed'"}));
}

TEST_F(Lifecycle, UnsetOrEmptyPathBecomesTheFolderAlone) {
    writeScript("");
    load();
    // The first round leaves the folder in PATH, so the second sets it to empty again before
    // starting.
    for (bool unset : {true, false}) {
        if (unset)
            unsetenv("PATH");
        else
            setenv("PATH", "", 1);
        ASSERT_EQ(lib.InitializeLib(), 0);
        // There must be no colon at the front: an empty entry in PATH means the current directory.
        EXPECT_EQ(std::string(getenv("PATH")), folder());
        ASSERT_NE(lib.UninitializeLib(), 0);
    }
}

// Each name would break out of a quoted Python string if the folder were pasted into source text:
// the first leaves a stray quote, the second closes the call and adds another, and the third
// starts a new line and comments out the rest.
TEST_F(Lifecycle, FolderNamesWithQuotesOrCodeRunNoCode) {
    for (const std::string& name : {std::string("it's"), std::string("x'); open('INJECTED', 'w').write('1'); ('"),
                                   std::string("x')\nopen('INJECTED','w')\n#")}) {
        useFolderNamed(name);
        writeScript("import sys\nrecord('head', sys.path[:2])\nrecord('argv', sys.argv)");
        load();
        ASSERT_EQ(lib.InitializeLib(), 0) << name;
        const auto c = calls();
        ASSERT_EQ(c.size(), 2u);
        // repr() of the folder as the script sees it: the text itself, never executed.
        EXPECT_NE(c[0].args[0].find("zy.dat"), std::string::npos);
        EXPECT_NE(c[1].args[0].find("ZYProtocolInterface.py"), std::string::npos);
        EXPECT_NE(lib.UninitializeLib(), 0);
        // The injected code would create a file in the current directory, which need not be the
        // library's folder, so both places are checked. A non-zero result from access means that
        // the file is not there.
        EXPECT_NE(access("INJECTED", F_OK), 0) << name;
        EXPECT_NE(access((folder() + "/INJECTED").c_str(), F_OK), 0) << name;
        unload();
    }
}

// Extension modules look for the interpreter's symbols when they are loaded. RTLD_LOCAL keeps the
// library's own symbols out of the global scope, so this checks that they are found all the same.
TEST_F(Lifecycle, StandardExtensionModulesImportUnderLocalLoading) {
    writeScript("import json, ctypes, ssl, hashlib, decimal\nrecord('imported', json.dumps([1]), hashlib.sha256(b'').hexdigest()[:8])");
    load(RTLD_LOCAL);
    ASSERT_EQ(lib.InitializeLib(), 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].args, (std::vector<std::string>{"str='[1]'", "str='e3b0c442'"}));
    EXPECT_NE(lib.UninitializeLib(), 0);
}

// The module imports threading while one thread starts the library, and another thread then stops
// it. Python's threading module notes the thread that first imports it, which makes this order
// worth testing.
TEST_F(Lifecycle, ShutDownOnAnotherThreadAfterThreadingWasImported) {
    writeScript(
        "import threading, logging, queue\n"
        "record('imported')\n"
        "def destorySingletone():\n"
        "    record('destorySingletone')\n"
        "    return 0\n");
    load();
    ASSERT_EQ(lib.InitializeLib(), 0);
    clearDebugLines();
    int stopped = 0;
    // The result is read on the next line, so the helper must have finished running the call by
    // then.
    onThread([&] { stopped = lib.UninitializeLib(); });
    EXPECT_NE(stopped, 0);
    // The stopping thread's own state stays with it while it lives.
    EXPECT_EQ(debugLines(), shutDownLines());

    // Both the starting thread and another one can start the library again.
    EXPECT_EQ(lib.InitializeLib(), 0);
    onThread([&] { stopped = lib.UninitializeLib(); });
    EXPECT_NE(stopped, 0);
    onThread([&] { EXPECT_EQ(lib.InitializeLib(), 0); });
    EXPECT_NE(lib.UninitializeLib(), 0);
    // Three full cycles: started here and stopped on another thread twice, then started there and
    // stopped here.
    EXPECT_EQ(callNames(), (std::vector<std::string>{"imported", "destorySingletone", "imported", "destorySingletone",
                                                      "imported", "destorySingletone"}));
}

TEST_F(Lifecycle, HostThatExitsWithoutUninitializeExitsCleanly) {
    writeScript("import threading\nrecord('imported')");
    // Flushed before the fork so that the child does not write the parent's buffered output a
    // second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        load();
        // A successful start leaves through exit, which runs the exit handlers with the library
        // still started, the very case under test. A failed start skips them and reports 3.
        _exit(lib.InitializeLib() == 0 ? (exit(0), 0) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A crash during the exit would end the child by a signal, and the message then shows which
    // one.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
}

// Here the host is itself Python, so the interpreter was there before the library. Starting and
// stopping must neither create nor finalise it, and must leave its argv, path and switch interval
// unchanged.
TEST_F(Lifecycle, PythonHostKeepsItsInterpreterAndItsSysAsTheyWere) {
    if (sanitizedBuild()) GTEST_SKIP() << "the Python host is not built with the sanitizers";
    writeScript("record('imported')\ndef destorySingletone():\n    record('destorySingletone')\n    return 0");
    // CDLL gives the interpreter lock up around each call; PyDLL keeps it held.
    for (const char* loader : {"CDLL", "PyDLL"}) {
        SCOPED_TRACE(loader);
        // The results are, in order, a start, a repeated start, a stop on another thread, a
        // restart, a stop and the comparison with the state saved before. The interval of 0.02
        // differs from Python's default of 0.005, so a reset to the default would show.
        const std::string host = std::string(
                                     "import ctypes, sys, threading, json\n"
                                     "sys.setswitchinterval(0.02)\n"
                                     "before = (list(sys.argv), list(sys.path), sys.getswitchinterval())\n"
                                     "lib = ctypes.") +
                                 loader +
                                 "(sys.argv[1])\n"
                                 "results = [lib.InitializeLib(), lib.InitializeLib()]\n"
                                 "t = threading.Thread(target=lambda: results.append(lib.UninitializeLib() != 0))\n"
                                 "t.start(); t.join()\n"
                                 "results.append(lib.InitializeLib())\n"
                                 "results.append(lib.UninitializeLib() != 0)\n"
                                 "results.append((list(sys.argv), list(sys.path), sys.getswitchinterval()) == before)\n"
                                 "print(json.dumps(results))\n";
        // With -c, sys.argv[0] is "-c" itself, so the library's path is sys.argv[1].
        ProcessResult r = runProcess({ZY_PYTHON_EXECUTABLE, "-c", host, folder() + "/ZYProtocol.so"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "[0, 2, true, 0, true, true]\n");
        // Each start imports the module afresh in the host's interpreter.
        EXPECT_EQ(callNames(), (std::vector<std::string>{"imported", "destorySingletone", "imported", "destorySingletone"}));
        for (const std::string& line : debugLines()) {
            // Neither line may appear, since the interpreter belongs to the host.
            EXPECT_NE(line, "initializePython: Py_Initialize");
            EXPECT_NE(line, "unIntializePyton Py_Finalize");
        }
        ::remove((folder() + "/calls.log").c_str());
        // Both logs are emptied so that the second loader is judged on its own output.
        clearDebugLines();
    }
}

// Tries six intervals with five restarts each and collects every mismatch, so the expected output
// is an empty list. An interval such as 0.0123457 is not a whole number of microseconds, which is
// why the value read back is compared and not the one asked for.
TEST_F(Lifecycle, PythonHostGetsItsExactSwitchIntervalBackAfterEveryRestart) {
    if (sanitizedBuild()) GTEST_SKIP() << "the Python host is not built with the sanitizers";
    writeScript("");
    // The runtime keeps whole microseconds: the host's own reading after setting is the value.
    const std::string host =
        "import ctypes, sys, json\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "wrong = []\n"
        "for wanted in (0.05, 0.02, 0.005, 0.0123457, 0.3, 1e-06):\n"
        "    sys.setswitchinterval(wanted)\n"
        "    before = sys.getswitchinterval()\n"
        "    for restart in range(5):\n"
        "        if lib.InitializeLib() != 0 or lib.UninitializeLib() == 0: wrong.append((wanted, 'restart'))\n"
        "        if sys.getswitchinterval() != before: wrong.append((wanted, restart, sys.getswitchinterval()))\n"
        "print(json.dumps(wrong))\n";
    ProcessResult r = runProcess({ZY_PYTHON_EXECUTABLE, "-c", host, folder() + "/ZYProtocol.so"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "[]\n");
}

// The runtime the library started lives on across restarts: an extension module that cannot be
// loaded twice in one process (Debian's cryptography, which ssh libraries need) keeps working,
// and a thread the script left running never crashes a later start nor hangs a stop.
class Restarts : public LibraryHost {
protected:
    // 300 starts and stops of `script` in a child under a watchdog; every start records the same.
    void expectManyRestarts(const std::string& script, const std::string& expected) {
        writeScript(script);
        constexpr int kRestarts = 300;
        // The loop runs in a child so that a crash or a hang ends as a failed result instead of
        // taking the test program with it.
        const IsolatedResult run = runIsolated(100, [&] {
            load();
            for (int round = 0; round < kRestarts; ++round) {
                ASSERT_EQ(lib.InitializeLib(), 0) << round;
                ASSERT_NE(lib.UninitializeLib(), 0) << round;
            }
            // The process exits with any thread of the script still running.
        });
        // Checked before the log, because a child that died early would also leave too few
        // records.
        ASSERT_TRUE(run.ok()) << describe(run);
        const auto recorded = calls();
        // Exactly one record for each start shows that the module ran afresh all 300 times.
        ASSERT_EQ(recorded.size(), size_t(kRestarts));
        for (const Call& call : recorded) EXPECT_EQ(call.args, std::vector<std::string>{expected});
    }
};

// The thread is started by the first start only (the module is imported afresh each time), and
// is still running at every later stop and start.
const char kThreadOnce[] =
    "import sys, threading, time\n"
    "if not hasattr(sys, '_zy_test_thread'):\n"
    "    def _spin():\n"
    "        while True:\n"
    "            time.sleep(0.005)\n"
    "    sys._zy_test_thread = threading.Thread(target=_spin, daemon=DAEMON)\n"
    "    sys._zy_test_thread.start()\n"
    "record('thread', sys._zy_test_thread.is_alive())\n";

// Each start must compute the same digest, so the extension module has to keep working after being
// used by earlier starts, not merely import.
TEST_F(Restarts, AnExtensionModuleThatLoadsOncePerProcessKeepsWorking) {
    expectManyRestarts("from cryptography.hazmat.primitives import hashes\n"
                       "h = hashes.Hash(hashes.SHA256())\n"
                       "h.update(b'zy')\n"
                       "record('digest', h.finalize().hex()[:8])\n",
                       "str='a2f28e2b'");
}

TEST_F(Restarts, ADaemonThreadLeftRunningNeverCrashesALaterStart) {
    std::string script = kThreadOnce;
    // Replaces the six letters of the capitalised placeholder; the search is case-sensitive and
    // passes over the keyword daemon before it. The thread is kept on sys, which outlives the
    // fresh import of the module, so is_alive reports on the same thread every time.
    script.replace(script.find("DAEMON"), 6, "True");
    expectManyRestarts(script, "bool=True");
}

// A thread that is not a daemon is one that Python normally waits for when it finalises. This one
// loops for ever, so a stop or an exit that waited for it would run into the watchdog.
TEST_F(Restarts, AThreadThatNeverEndsNeverHangsAStop) {
    std::string script = kThreadOnce;
    script.replace(script.find("DAEMON"), 6, "False");
    expectManyRestarts(script, "bool=True");
}

// The module opens the library that is importing it and calls both exports from inside the start.
// CDLL releases the interpreter lock around those calls and PyDLL holds it, so waiting for the
// start to finish would hang in either case.
TEST_F(Lifecycle, StoppingFromInsideTheImportAnswersAtOnceAndChangesNothing) {
    for (const char* loader : {"CDLL", "PyDLL"}) {
        SCOPED_TRACE(loader);
        writeScript(std::string("import ctypes, os\n"
                                "_lib = ctypes.") +
                    loader +
                    "(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'ZYProtocol.so'))\n"
                    "record('inside', _lib.UninitializeLib(), _lib.InitializeLib())\n");
        ::remove((folder() + "/calls.log").c_str());
        const IsolatedResult run = runIsolated(30, [&] {
            load();
            // The outer start still succeeds and the next one answers 2, so the refused inner
            // calls left the state alone.
            EXPECT_EQ(lib.InitializeLib(), 0);
            EXPECT_EQ(lib.InitializeLib(), 2);
            EXPECT_NE(lib.UninitializeLib(), 0);
        });
        ASSERT_TRUE(run.ok()) << describe(run);
        // Neither call waited for the start that runs them, nor changed it.
        EXPECT_EQ(calls().at(0).args, (std::vector<std::string>{"int=0", "int=1"}));
    }
}

TEST_F(Lifecycle, TheHostsLocaleIsPutBackAndConversionsKeepTheRuntimesCharacterSet) {
    writeScript(std::string(
        "class S: pass\n"
        "def GetProtocolObject(O, p, l, r):\n"
        "    O.append(S())\n"
        "    return 0\n"
        "def Login(S):\n"
        "    return 0\n"
        "def SendCmd(O, *rest):\n"
        "    O.append('caf\\u00e9')\n"
        "    return 0\n"));
    // The host never called setlocale: it runs in the C locale, while its environment names a
    // UTF-8 one, which the runtime adopts.
    for (const char* variable : {"LC_ALL", "LC_CTYPE"}) unsetenv(variable);
    // LANG counts only while LC_ALL and LC_CTYPE are unset, which is why those two are removed
    // first.
    setenv("LANG", "C.UTF-8", 1);
    const IsolatedResult run = runIsolated(30, [&] {
        // A null locale only asks for the current name. It is copied into a string because a later
        // setlocale call may overwrite the text returned.
        const std::string hostLocale = setlocale(LC_CTYPE, nullptr);
        ASSERT_EQ(hostLocale, "C");
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
        // Starting the runtime must leave the host in the C locale and must not add LC_CTYPE to
        // its environment.
        EXPECT_EQ(setlocale(LC_CTYPE, nullptr), hostLocale);
        EXPECT_EQ(getenv("LC_CTYPE"), nullptr);
        ProtocolSession* s = lib.GetProtocolObject("ssh", "h", "22", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr,
                                                   true);
        ASSERT_EQ(lib.Login(s), 0);
        CmdResult* r = lib.SendCmd(s, "x", 0, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->text, static_cast<size_t>(r->length)), "caf\xc3\xa9");
        lib.DelelteCmdResult(r);
        EXPECT_NE(lib.UninitializeLib(), 0);
    });
    EXPECT_TRUE(run.ok()) << describe(run);
}

// Interpreters of another minor version than the one the library was built for, when the machine
// has any: on PATH as python3.N, or under pyenv.
std::vector<std::string> otherPythons() {
    // The shell prints one candidate path per line, and the closing "true" makes the command
    // succeed even when nothing is found.
    ProcessResult found = runProcess(
        {"sh", "-c",
         "for n in 12 13 14 15; do command -v python3.$n; done; r=$(pyenv root 2>/dev/null) && "
         "ls -d \"$r\"/versions/3.1[2-9]*/bin/python3 2>/dev/null; true"});
    const char kVersion[] = "import sys; print('%d.%d' % sys.version_info[:2])";
    // Both version texts come from the same print and keep their line end, so they can be compared
    // as they are.
    const std::string built = runProcess({ZY_PYTHON_EXECUTABLE, "-c", kVersion}).output;
    std::vector<std::string> out;
    std::istringstream in(found.output);
    for (std::string line; std::getline(in, line);) {
        // Skips blank lines and paths that were already accepted.
        if (line.empty() || std::find(out.begin(), out.end(), line) != out.end()) continue;
        // A launcher that finds no interpreter (a pyenv shim) answers with an error.
        const ProcessResult version = runProcess({line, "-c", kVersion});
        if (version.status == 0 && version.output != built) out.push_back(line);
    }
    return out;
}

// Loads the library into a Python of another minor version. The start must answer 1, a call with a
// null handle must return null, and a stop must still succeed, all without ending the host.
TEST_F(Lifecycle, ARuntimeOfAnotherVersionIsRefusedWithoutACrash) {
    if (sanitizedBuild()) GTEST_SKIP() << "the Python hosts are not built with the sanitizers";
    const std::vector<std::string> pythons = otherPythons();
    if (pythons.empty()) GTEST_SKIP() << "no Python of another version on this machine";
    writeScript("record('imported')");
    // List is declared to return a pointer, so its null result prints as None; ctypes would
    // otherwise treat it as an int.
    const std::string host =
        "import ctypes, sys\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "lib.List.restype = ctypes.c_void_p\n"
        "lib.List.argtypes = [ctypes.c_void_p, ctypes.c_char_p]\n"
        "answers = [lib.InitializeLib(), lib.List(None, b'/'), lib.GetLibLastError(), lib.UninitializeLib() != 0]\n"
        "print(answers)\n";
    for (const std::string& python : pythons) {
        SCOPED_TRACE(python);
        clearDebugLines();
        ProcessResult r = runProcess({python, "-c", host, folder() + "/ZYProtocol.so"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "[1, None, " + std::to_string(LIBERR_BAD_HANDLE) + ", True]\n");
        const std::vector<std::string> lines = debugLines();
        ASSERT_FALSE(lines.empty());
        // Only the start of the line is compared, since the rest depends on the interpreter found.
        // The searched versions are 3.12 and later, so "3.1" fits them all.
        EXPECT_EQ(lines.front().rfind("initializePython: the Python runtime in this process is 3.1", 0), 0u) << lines.front();
        // The refusal comes before the import, so the module never ran.
        EXPECT_TRUE(calls().empty());
    }
}

TEST_F(Lifecycle, UnloadFinalisesTheRuntimeOnlyWhenStoppedAndNoScriptThreadIsLeft) {
    struct Case {
        const char* name;
        const char* script;
        bool stop;       // UninitializeLib before the exit
        bool finalised;
    };
    // Finalising needs both conditions: the library was stopped and no thread of the script is
    // left. The second case misses the first condition and the third case the second one, with a
    // thread that sleeps for an hour.
    const Case cases[] = {
        {"stopped", "import threading\n", true, true},
        {"still running", "import threading\n", false, false},
        {"a thread left running", "import threading, time\nthreading.Thread(target=lambda: time.sleep(3600), daemon=True).start()\n",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeScript(c.script);
        clearDebugLines();
        const IsolatedResult run = runIsolated(30, [&] {
            load();
            ASSERT_EQ(lib.InitializeLib(), 0);
            if (c.stop) {
                EXPECT_NE(lib.UninitializeLib(), 0);
            }
            // Leaves through exit so that the exit handlers and the unloading run. Control never
            // returns from here, so failed checks are passed on in the exit code.
            exit(::testing::Test::HasFailure() ? 1 : 0);  // unloads the library
        });
        ASSERT_TRUE(run.ok()) << describe(run);
        const std::vector<std::string> lines = debugLines();
        // Expects exactly one finalising line or none, so finalising twice would fail too.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "unIntializePyton Py_Finalize"), c.finalised ? 1 : 0);
    }
}
