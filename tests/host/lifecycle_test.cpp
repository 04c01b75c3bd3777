// Start, stop and restart of the library as a host sees them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
        "initPythonModule: ModuleNotFoundError: No module named 'ZYProtocolInterface'",
        kLeave,
        "ZYPythonEnviroment::unIntializePyton start",
        kEnter,
        kLeave,
    };
    EXPECT_EQ(debugLines(), failed);

    writeScript("record('imported')");
    EXPECT_EQ(lib.InitializeLib(), 0);
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
    EXPECT_NE(lib.UninitializeLib(), 0);
}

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
        auto failed = std::find(lines.begin(), lines.end(), "initPythonModule: PyImport_ImportModule failed :( ");
        ASSERT_NE(failed, lines.end());
        auto leave = std::find(failed, lines.end(), kLeave);
        ASSERT_NE(leave, lines.end());
        // The traceback sits between the failure line and the release.
        ASSERT_GT(leave - failed, 1);
        EXPECT_EQ(*(leave - 1), c.lastLine);
        EXPECT_TRUE(std::find(failed, leave, "initPythonModule: Traceback (most recent call last):") != leave ||
                    std::string(c.body).find("def broken") != std::string::npos);
        EXPECT_EQ(lines.back(), kLeave);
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

TEST_F(Lifecycle, SingletonTeardownFailuresAreSwallowedAndWritten) {
    struct Case {
        const char* body;
        const char* errorLine;  // written between the singleton line and the next; "" for none
    };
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
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines[lines.size() - 3], c.errorLine);
        }
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("destorySingletone: ", 0) == 0; }),
                    lines.end());
        EXPECT_EQ(lines, shutDownLines());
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
    setenv("PATH", "/usr/bin:/bin", 1);
    load();
    // Restarts add nothing twice.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(lib.InitializeLib(), 0);
        ASSERT_NE(lib.UninitializeLib(), 0);
    }
    const std::string f = folder();
    const auto c = calls();
    ASSERT_EQ(c.size(), 15u);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(c[5 * round].args, std::vector<std::string>{"list=['" + f + "/ZYProtocolInterface.py']"});
        EXPECT_EQ(c[5 * round + 1].args, std::vector<std::string>{"list=['" + f + "', '" + f + "/zy.dat']"});
        EXPECT_EQ(c[5 * round + 2].args, std::vector<std::string>{"bool=False"});
        EXPECT_EQ(c[5 * round + 3].args, std::vector<std::string>{"str='/usr/bin:/bin:" + f + "'"});
        EXPECT_EQ(c[5 * round + 4].args, (std::vector<std::string>{"int=1", "int=1"}));
    }
    EXPECT_EQ(std::string(getenv("PATH")), "/usr/bin:/bin:" + f);
}

TEST_F(Lifecycle, TheModuleBesideTheLibraryWinsOverOneEarlierOnTheSearchPath) {
    const std::string elsewhere = folder() + "/../elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    writeFile(elsewhere + "/ZYProtocolInterface.py", "raise RuntimeError('the wrong module was imported')\n");
    setenv("PYTHONPATH", elsewhere.c_str(), 1);
    writeScript("record('imported')");
    load();
    EXPECT_EQ(lib.InitializeLib(), 0);
    unsetenv("PYTHONPATH");
    EXPECT_EQ(callNames(), std::vector<std::string>{"imported"});
    EXPECT_NE(lib.UninitializeLib(), 0);
}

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
    struct timespec later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
    utimensat(AT_FDCWD, (folder() + "/zyhelper.py").c_str(), later, 0);
    utimensat(AT_FDCWD, (folder() + "/ZYProtocolInterface.py").c_str(), later, 0);
    ASSERT_EQ(lib.InitializeLib(), 0);
    ASSERT_NE(lib.UninitializeLib(), 0);
    const auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].args, std::vector<std::string>{"int=1"});
    EXPECT_EQ(c[1].args, (std::vector<std::string>{"int=22", "str='changed'"}));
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
        writeScript("import sys\nrecord('head', sys.path[:2])\nrecord('argv', sys.argv)");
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
    // The stopping thread's own state stays with it while it lives.
    EXPECT_EQ(debugLines(), shutDownLines());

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

TEST_F(Lifecycle, PythonHostKeepsItsInterpreterAndItsSysAsTheyWere) {
    if (sanitizedBuild()) GTEST_SKIP() << "the Python host is not built with the sanitizers";
    writeScript("record('imported')\ndef destorySingletone():\n    record('destorySingletone')\n    return 0");
    // CDLL gives the interpreter lock up around each call; PyDLL keeps it held.
    for (const char* loader : {"CDLL", "PyDLL"}) {
        SCOPED_TRACE(loader);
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
        ProcessResult r = runProcess({ZY_PYTHON_EXECUTABLE, "-c", host, folder() + "/ZYProtocol.so"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "[0, 2, true, 0, true, true]\n");
        // Each start imports the module afresh in the host's interpreter.
        EXPECT_EQ(callNames(), (std::vector<std::string>{"imported", "destorySingletone", "imported", "destorySingletone"}));
        for (const std::string& line : debugLines()) {
            EXPECT_NE(line, "initializePython: Py_Initialize");
            EXPECT_NE(line, "unIntializePyton Py_Finalize");
        }
        ::remove((folder() + "/calls.log").c_str());
        clearDebugLines();
    }
}
