// The reference script module as it is built (ZYProtocolInterface.py and zy.dat beside the
// library), driven through the library's exports against the MML simulator on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ReferenceModule.h"

using namespace zytest;

namespace {

// The simulator in a process of its own, on a port the system chose.
class MmlSimulator {
public:
    // Port 0 lets the system choose, and the simulator prints the number it got. Reading it blocks
    // until it is printed, so a test can connect as soon as the constructor returns. A failure
    // leaves the port at 0, which the tests check.
    explicit MmlSimulator(const std::string& password) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("PYTHONPATH", (std::string(ZY_SOURCE_DIR) + "/script").c_str(), 1);
            execl(ZY_PYTHON_EXECUTABLE, ZY_PYTHON_EXECUTABLE, "-m", "zyscript.mml_simulator", "--port", "0",
                  "--user", "admin", "--password", password.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit leaves without running the exit handlers or
            // flushing the output buffers copied from the test process.
            _exit(127);
        }
        // While the parent held its own write end, the read below would never see the end of the
        // pipe if the child died without printing.
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        if (lines && std::fscanf(lines, "%d", &port_) != 1) port_ = 0;
        if (lines) std::fclose(lines);
    }
    ~MmlSimulator() {
        // The id is -1 if the pipe or the fork failed, and kill(-1) would signal every process
        // this user may signal. waitpid then collects the child so that no zombie stays.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace

TEST_F(ReferenceModule, AnMmlSessionLogsInRunsCommandsAndLogsOut) {
    MmlSimulator simulator("s3cret");
    ASSERT_GT(simulator.port(), 0);
    ProtocolSession* s = open("mml", simulator.port(), "s3cret");
    ASSERT_NE(s, nullptr) << lib.GetLibLastError();
    ASSERT_EQ(lib.Login(s), 0);
    const std::string answer = send(s, "LST NE:NAME=\"a\"");
    EXPECT_NE(answer.find("RETCODE = 0"), std::string::npos) << answer;
    EXPECT_NE(answer.find("---    END"), std::string::npos) << answer;
    const std::string longAnswer = send(s, "DSP LOG:LINES=5000;");
    // At least 200,000 bytes, so an answer cut after its first part fails.
    EXPECT_GT(longAnswer.size(), 5000u * 40);
    lib.Destory(s);
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

TEST_F(ReferenceModule, WrongCredentialsAndUnsupportedProtocolsAnswerTheirStatuses) {
    MmlSimulator simulator("s3cret");
    ASSERT_GT(simulator.port(), 0);
    ProtocolSession* s = open("mml", simulator.port(), "wrong");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lib.Login(s), 3) << "the authentication-failed status";
    EXPECT_EQ(send(s, "LST NE;"), "<null>");
    lib.Destory(s);
    // wmi cannot run here: refused by the script, no session, no crash.
    EXPECT_EQ(open("wmi", 135, "x"), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), 0);
}

TEST_F(ReferenceModule, SessionsOnManyHostThreadsAndTheModulesThreadsEndAtShutDown) {
    MmlSimulator simulator("s3cret");
    ASSERT_GT(simulator.port(), 0);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed. That holds for int but not
    // for vector<bool>, whose elements share bytes.
    std::vector<int> wrong(20, 0);
    for (int t = 0; t < 20; ++t)
        threads.emplace_back([&, t] {
            ProtocolSession* s = open("mml", simulator.port(), "s3cret");
            if (!s || lib.Login(s) != 0) {
                wrong[static_cast<size_t>(t)] = 1;
                return;
            }
            for (int i = 0; i < 10; ++i)
                if (send(s, "LST NE;").find("RETCODE = 0") == std::string::npos) ++wrong[static_cast<size_t>(t)];
            lib.Destory(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::vector<int>(20, 0), wrong);
    // The stop ends the module's loop thread within its bound.
    ASSERT_NE(lib.UninitializeLib(), 0);
    ASSERT_EQ(lib.InitializeLib(), 0);
    // After the restart a new session must log in as before, here to a second simulator on a port
    // of its own.
    MmlSimulator again("s3cret");
    ProtocolSession* s = open("mml", again.port(), "s3cret");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lib.Login(s), 0);
    lib.Destory(s);
}
