#include "platform/NamedMutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform_test_support.h"

namespace zy::platform {
namespace {

using test::exitCodeOf;
using test::readableWithin;
using test::runInChild;

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (readEnd >= 0) close(readEnd);
        readEnd = -1;
    }
    void closeWrite() {
        if (writeEnd >= 0) close(writeEnd);
        writeEnd = -1;
    }
    bool signal() const { return write(writeEnd, "x", 1) == 1; }
    // True only for a byte: the end of the pipe (the child died) does not count.
    bool signalledWithin(int timeoutMs) const {
        char c;
        return readableWithin(readEnd, timeoutMs) && read(readEnd, &c, 1) == 1;
    }
};

// The child's exit code, or -3 after killing a child that did not finish in time (it would
// otherwise hang the test in waitpid).
int exitCodeWithin(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (rc < 0 && errno != EINTR) return -2;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    exitCodeOf(pid);
    return -3;
}

// A lock() of this process that never returns ends the process instead of hanging the run.
struct Watchdog {
    explicit Watchdog(unsigned seconds) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
};

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Unique per run as well as per test, so that an object left by an earlier, killed run
        // with the same pid is never reused.
        name_ = "zy_unit_mutex_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(now.tv_nsec);
    }
    void TearDown() override { shm_unlink(NamedMutex::objectName(name_).c_str()); }

    // With `held` locked once by this thread: another process must not get it until it is
    // released, and must get it afterwards.
    // A child that opens the mutex by name, takes it and signals `taken`.
    pid_t startChildThatTakes(Pipe& taken) {
        pid_t child = runInChild([&] {
            taken.closeRead();
            NamedMutex other(name_);
            if (!other.valid()) return 2;
            other.lock();
            if (!taken.signal()) return 3;
            return other.unlock() ? 0 : 4;
        });
        taken.closeWrite();
        return child;
    }

    void expectOtherProcessWaitsFor(NamedMutex& held) {
        Pipe taken;
        pid_t child = startChildThatTakes(taken);
        ASSERT_GT(child, 0);
        EXPECT_FALSE(taken.signalledWithin(200)) << "another process took the mutex while it was held";
        EXPECT_TRUE(held.unlock());
        EXPECT_TRUE(taken.signalledWithin(10000)) << "another process never got the released mutex";
        EXPECT_EQ(exitCodeWithin(child, 10000), 0);
    }

    // `children` processes, released at once, each open the mutex by name and count `rounds`
    // times into shared memory with a read-modify-write that only the mutex protects.
    void expectChildrenCountUnderOneMutex(int children, long rounds) {
        void* memory = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        auto* counter = static_cast<volatile long*>(memory);
        *counter = 0;

        Pipe gate;
        std::vector<pid_t> pids;
        for (int i = 0; i < children; ++i) {
            pid_t pid = runInChild([&] {
                gate.closeWrite();
                char c;
                // Blocks until the parent closes its end: every child starts at the same moment.
                while (read(gate.readEnd, &c, 1) < 0 && errno == EINTR) {
                }
                NamedMutex mutex(name_);
                if (!mutex.valid()) return 2;
                for (long r = 0; r < rounds; ++r) {
                    mutex.lock();
                    long value = *counter;
                    *counter = value + 1;
                    if (!mutex.unlock()) return 3;
                }
                return 0;
            });
            ASSERT_GT(pid, 0);
            pids.push_back(pid);
        }
        gate.closeWrite();
        for (pid_t pid : pids) EXPECT_EQ(exitCodeWithin(pid, 60000), 0);
        EXPECT_EQ(*counter, children * rounds);
        munmap(memory, sizeof(long));
    }

    std::string name_;
};

TEST_F(NamedMutexTest, IsRecursiveAndExcludesOtherProcesses) {
    NamedMutex mutex(name_);
    ASSERT_TRUE(mutex.valid());
    {
        Watchdog watchdog(30);
        mutex.lock();
        mutex.lock();
    }

    Pipe taken;
    pid_t child = startChildThatTakes(taken);
    ASSERT_GT(child, 0);

    EXPECT_FALSE(taken.signalledWithin(200)) << "taken while locked twice";
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(taken.signalledWithin(200)) << "taken while still locked once";
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.unlock()) << "a third unlock of a mutex locked twice";
    EXPECT_TRUE(taken.signalledWithin(10000));
    EXPECT_EQ(exitCodeWithin(child, 10000), 0);
}

enum class HolderEnd { Killed, Exits };
void PrintTo(HolderEnd end, std::ostream* os) { *os << (end == HolderEnd::Killed ? "killed" : "exits"); }

class AbandonedNamedMutexTest : public NamedMutexTest, public ::testing::WithParamInterface<HolderEnd> {};

TEST_P(AbandonedNamedMutexTest, IsRecoveredAndKeepsWorking) {
    NamedMutex mutex(name_);
    ASSERT_TRUE(mutex.valid());

    Pipe holding;
    pid_t holder = runInChild([&] {
        holding.closeRead();
        NamedMutex mine(name_);
        if (!mine.valid()) return 2;
        mine.lock();
        mine.lock();
        if (!holding.signal()) return 3;
        if (GetParam() == HolderEnd::Exits) _exit(0);
        pause();
        return 4;
    });
    ASSERT_GT(holder, 0);
    holding.closeWrite();
    ASSERT_TRUE(holding.signalledWithin(10000));
    if (GetParam() == HolderEnd::Killed) kill(holder, SIGKILL);
    exitCodeWithin(holder, 10000);

    {
        Watchdog watchdog(30);
        mutex.lock();
    }
    // Taken once: the dead holder's two acquisitions are not inherited.
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.unlock());

    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.unlock());
    expectOtherProcessWaitsFor(mutex);
}

INSTANTIATE_TEST_SUITE_P(HolderDies, AbandonedNamedMutexTest,
                         ::testing::Values(HolderEnd::Killed, HolderEnd::Exits),
                         [](const ::testing::TestParamInfo<HolderEnd>& info) {
                             return info.param == HolderEnd::Killed ? std::string("Killed") : std::string("Exits");
                         });

TEST_F(NamedMutexTest, ProcessesCreatingItAtOnceShareOneMutex) {
    expectChildrenCountUnderOneMutex(8, 20000);
}

TEST_F(NamedMutexTest, CreatorThatDiedWhileInitialisingIsTakenOver) {
    // What a creator leaves when it dies after claiming a fresh object and before the mutex is
    // ready: the state word at the start of the object reads "initialising" (1), the rest zero.
    const std::string object = NamedMutex::objectName(name_);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    const uint32_t initialising = 1;
    ASSERT_EQ(pwrite(fd, &initialising, sizeof initialising, 0), static_cast<ssize_t>(sizeof initialising));
    close(fd);

    expectChildrenCountUnderOneMutex(4, 20000);
}

// Every use of a mutex without a handle does nothing.
void expectInert(NamedMutex& mutex) {
    EXPECT_FALSE(mutex.valid());
    mutex.lock();
    EXPECT_FALSE(mutex.unlock());
    NamedMutexLock scoped(&mutex);
    EXPECT_FALSE(scoped.release());
}

TEST_F(NamedMutexTest, NameThatCannotBeCreatedGivesNoHandle) {
    NamedMutex mutex(name_ + "/inner");
    expectInert(mutex);
}

TEST_F(NamedMutexTest, ClosedMutexDoesNothing) {
    NamedMutex mutex(name_);
    ASSERT_TRUE(mutex.valid());
    mutex.close();
    expectInert(mutex);
}

TEST_F(NamedMutexTest, ScopedLockReleasesOnceOnly) {
    NamedMutexLock none(nullptr);
    EXPECT_FALSE(none.release());

    NamedMutex mutex(name_);
    ASSERT_TRUE(mutex.valid());
    mutex.lock();  // an outer acquisition that the scoped lock must leave in place
    {
        NamedMutexLock scoped(&mutex);
        EXPECT_TRUE(scoped.release());
        EXPECT_FALSE(scoped.release());
    }
    EXPECT_TRUE(mutex.unlock()) << "the scoped lock released more than its own acquisition";
    EXPECT_FALSE(mutex.unlock());
}

struct ExistingObjectCase {
    mode_t mode;
    bool accepted;
};
void PrintTo(const ExistingObjectCase& c, std::ostream* os) {
    *os << "mode 0" << std::oct << c.mode << std::dec << (c.accepted ? ", accepted" : ", refused");
}

class ExistingObjectTest : public NamedMutexTest, public ::testing::WithParamInterface<ExistingObjectCase> {};

// An object this user made beforehand is used only when no one else may open it.
TEST_P(ExistingObjectTest, IsUsedOnlyWhenPrivate) {
    const std::string object = NamedMutex::objectName(name_);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, GetParam().mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, GetParam().mode), 0);  // the umask must not lower the mode

    NamedMutex mutex(name_);
    EXPECT_EQ(mutex.valid(), GetParam().accepted);
    if (mutex.valid()) {
        mutex.lock();
        EXPECT_TRUE(mutex.unlock());
    }
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, GetParam().mode);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExistingObjectTest,
                         ::testing::Values(ExistingObjectCase{0600, true}, ExistingObjectCase{0644, false},
                                           ExistingObjectCase{0660, false}, ExistingObjectCase{0606, false}),
                         [](const ::testing::TestParamInfo<ExistingObjectCase>& info) {
                             char text[8];
                             snprintf(text, sizeof text, "Mode%03o", static_cast<unsigned>(info.param.mode));
                             return std::string(text);
                         });

}  // namespace
}  // namespace zy::platform
