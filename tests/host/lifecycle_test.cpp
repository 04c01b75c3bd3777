// Start, stop and restart of the library as a host sees them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Harness.h"

using namespace zytest;

namespace {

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

TEST_F(Lifecycle, VersionIsCopiedWithinTheBufferAndLeavesTheLastError) {
    writeScript("");
    load();
    struct Case {
        int size;
        const char* text;
        int copied;
    };
    for (const Case& c : {Case{8, "0.0.0.2", 7}, Case{100, "0.0.0.2", 7}, Case{7, "0.0.0.", 6}, Case{4, "0.0", 3},
                          Case{1, "", 0}}) {
        char buffer[128];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(lib.GetLibVersion(buffer, c.size), c.copied) << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
    }
    char untouched[4] = {'x', 'x', 'x', '\0'};
    EXPECT_EQ(lib.GetLibVersion(untouched, 0), 0);
    EXPECT_EQ(lib.GetLibVersion(untouched, -5), 0);
    EXPECT_STREQ(untouched, "xxx");
    EXPECT_EQ(lib.GetLibVersion(nullptr, 8), 0);
}

TEST_F(Lifecycle, InitializeTwiceAnswersAlreadyInitialised) {
    writeScript("");
    load();
    EXPECT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(lib.InitializeLib(), 2);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    EXPECT_NE(lib.UninitializeLib(), 0);
}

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
    clearDebugLines();
    ASSERT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(debugLines(), shutDownLines());
}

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
        kLeave,
        "ZYPythonEnviroment::unIntializePyton start",
        kEnter,
        kLeave,
        kEnter,
        "unIntializePyton Py_Finalize",
    };
    EXPECT_EQ(debugLines(), failed);

    writeScript("record('imported')");
    EXPECT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
    EXPECT_NE(lib.UninitializeLib(), 0);
}

TEST_F(Lifecycle, BrokenModulesFailTheStartAndPrintNothing) {
    for (const char* body : {"raise RuntimeError('broken on purpose')", "def broken(:\n    pass",
                             "import module_that_does_not_exist_anywhere"}) {
        writeScript(body);
        load();
        const ProcessResult quiet = [&] {
            // The runtime must not print the traceback: only debug lines are written.
            fflush(stderr);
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
        EXPECT_EQ(quiet.status, 1) << body;
        EXPECT_EQ(quiet.output, "") << body;
        EXPECT_EQ(lib.GetLibLastError(), 0);
        ASSERT_FALSE(debugLines().empty());
        EXPECT_EQ(debugLines().back(), "unIntializePyton Py_Finalize");
        clearDebugLines();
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
    std::vector<std::string> expected;
    for (int round = 0; round < 5; ++round) {
        expected.push_back("imported");
        expected.push_back("destorySingletone");
    }
    EXPECT_EQ(callNames(), expected);
}

TEST_F(Lifecycle, SingletonTeardownFailuresAreSwallowed) {
    for (const char* body : {"", "def destorySingletone():\n    raise ValueError('x')",
                             "def destorySingletone():\n    return 'not a number'", "destorySingletone = 5"}) {
        writeScript(body);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0) << body;
        clearDebugLines();
        EXPECT_NE(lib.UninitializeLib(), 0) << body;
        EXPECT_EQ(lib.GetLibLastError(), 0) << body;
        EXPECT_EQ(debugLines(), shutDownLines()) << body;
        EXPECT_EQ(lib.InitializeLib(), 0) << body;
        EXPECT_NE(lib.UninitializeLib(), 0) << body;
        unload();
    }
}

TEST_F(Lifecycle, ScriptSeesArgvPathAndSearchPath) {
    writeScript(
        "import sys, os\n"
        "record('argv', sys.argv)\n"
        "record('tail', sys.path[-3:])\n"
        "record('cwd', '' in sys.path or os.getcwd() in sys.path)\n"
        "record('PATH', os.environ.get('PATH'))\n");
    setenv("PATH", "/usr/bin:/bin", 1);
    load();
    ASSERT_EQ(lib.InitializeLib(), 0);
    const std::string f = folder();
    const auto c = calls();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].args, std::vector<std::string>{"list=['" + f + "/ZYProtocolInterface.py']"});
    EXPECT_EQ(c[1].args, std::vector<std::string>{"list=['" + f + "', '" + f + "/zy.dat', '" + f + "']"});
    EXPECT_EQ(c[2].args, std::vector<std::string>{"bool=False"});
    EXPECT_EQ(c[3].args, std::vector<std::string>{"str='/usr/bin:/bin:" + f + "'"});
    EXPECT_EQ(std::string(getenv("PATH")), "/usr/bin:/bin:" + f);
    EXPECT_NE(lib.UninitializeLib(), 0);
}

TEST_F(Lifecycle, UnsetOrEmptyPathBecomesTheFolderAlone) {
    writeScript("");
    load();
    for (bool unset : {true, false}) {
        if (unset)
            unsetenv("PATH");
        else
            setenv("PATH", "", 1);
        ASSERT_EQ(lib.InitializeLib(), 0);
        EXPECT_EQ(std::string(getenv("PATH")), folder());
        ASSERT_NE(lib.UninitializeLib(), 0);
    }
}

TEST_F(Lifecycle, FolderNamesWithQuotesOrCodeRunNoCode) {
    for (const std::string& name : {std::string("it's"), std::string("x'); open('INJECTED', 'w').write('1'); ('"),
                                   std::string("x')\nopen('INJECTED','w')\n#")}) {
        useFolderNamed(name);
        writeScript("import sys\nrecord('tail', sys.path[-3:])\nrecord('argv', sys.argv)");
        load();
        ASSERT_EQ(lib.InitializeLib(), 0) << name;
        const auto c = calls();
        ASSERT_EQ(c.size(), 2u);
        // repr() of the folder as the script sees it: the text itself, never executed.
        EXPECT_NE(c[0].args[0].find("zy.dat"), std::string::npos);
        EXPECT_NE(c[1].args[0].find("ZYProtocolInterface.py"), std::string::npos);
        EXPECT_NE(lib.UninitializeLib(), 0);
        EXPECT_NE(access("INJECTED", F_OK), 0) << name;
        EXPECT_NE(access((folder() + "/INJECTED").c_str(), F_OK), 0) << name;
        unload();
    }
}

TEST_F(Lifecycle, StandardExtensionModulesImportUnderLocalLoading) {
    writeScript("import json, ctypes, ssl, hashlib, decimal\nrecord('imported', json.dumps([1]), hashlib.sha256(b'').hexdigest()[:8])");
    load(RTLD_LOCAL);
    ASSERT_EQ(lib.InitializeLib(), 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].args, (std::vector<std::string>{"str='[1]'", "str='e3b0c442'"}));
    EXPECT_NE(lib.UninitializeLib(), 0);
}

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
    onThread([&] { stopped = lib.UninitializeLib(); });
    EXPECT_NE(stopped, 0);
    // The stopping thread took the interpreter for the first time: one thread state ends.
    EXPECT_EQ(debugLines(), shutDownLines(1));

    // Both the starting thread and another one can start the library again.
    EXPECT_EQ(lib.InitializeLib(), 0);
    onThread([&] { stopped = lib.UninitializeLib(); });
    EXPECT_NE(stopped, 0);
    onThread([&] { EXPECT_EQ(lib.InitializeLib(), 0); });
    EXPECT_NE(lib.UninitializeLib(), 0);
    EXPECT_EQ(callNames(), (std::vector<std::string>{"imported", "destorySingletone", "imported", "destorySingletone",
                                                      "imported", "destorySingletone"}));
}

TEST_F(Lifecycle, HostThatExitsWithoutUninitializeExitsCleanly) {
    writeScript("import threading\nrecord('imported')");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        load();
        _exit(lib.InitializeLib() == 0 ? (exit(0), 0) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
}

TEST_F(Lifecycle, PythonHostKeepsItsInterpreter) {
    if (sanitizedBuild()) GTEST_SKIP() << "the Python host is not built with the sanitizers";
    writeScript("record('imported')\ndef destorySingletone():\n    record('destorySingletone')\n    return 0");
    const std::string host =
        "import ctypes, sys, threading, json\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "results = [lib.InitializeLib(), lib.InitializeLib()]\n"
        "t = threading.Thread(target=lambda: results.append(lib.UninitializeLib() != 0))\n"
        "t.start(); t.join()\n"
        "results.append(lib.InitializeLib())\n"
        "results.append(lib.UninitializeLib() != 0)\n"
        "print(json.dumps(results))\n";
    ProcessResult r = runProcess({ZY_PYTHON_EXECUTABLE, "-c", host, folder() + "/ZYProtocol.so"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "[0, 2, true, 0, true]\n");
    EXPECT_EQ(callNames(), (std::vector<std::string>{"imported", "destorySingletone", "destorySingletone"}));
    for (const std::string& line : debugLines()) {
        EXPECT_NE(line, "initializePython: Py_Initialize");
        EXPECT_NE(line, "unIntializePyton Py_Finalize");
    }
}
