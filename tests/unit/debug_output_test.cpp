/*
 * Drives the process-wide debug sink through its environment variable and checks what reaches the
 * target. The fixture points the variable at a log file in a scratch folder, opens the sink and
 * reads the file back while the sink is still open, so a line has to arrive without waiting for a
 * close. The tests cover order, the length limit, concurrent writers, unusable targets and
 * standard error. Since sink and variable outlive a test, teardown resets both.
 */
#include "platform/DebugOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"

namespace zy::platform {
namespace {

constexpr char kVariable[] = "ZYPROTOCOL_DEBUG_OUTPUT";

class DebugOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.made());
        logFile_ = folder_.file("debug.log");
    }
    void TearDown() override {
        closeDebugSink();
        unsetenv(kVariable);
    }
    void openOn(const std::string& target) {
        setenv(kVariable, target.c_str(), 1);
        openDebugSink();
    }
    std::string written() const { return test::readWholeFile(logFile_); }

    test::ScratchFolder folder_;
    std::string logFile_;
};

TEST_F(DebugOutputTest, AppendsLinesInOrder) {
    openOn(logFile_);
    ASSERT_TRUE(debugSinkOpen());
    debugLine("first %d\n", 1);
    debugLine("%s\n", "second");
    debugLine("third\n");
    EXPECT_EQ(written(), "first 1\nsecond\nthird\n");
}

TEST_F(DebugOutputTest, CutsLongLineTo511Characters) {
    openOn(logFile_);
    std::string text;
    for (int i = 0; text.size() < 600; ++i) text += std::to_string(i % 10);
    debugLine("%s", text.c_str());
    // The text has no newline and the expected result has none either: a cut line is exactly its
    // first 511 characters, here ending in the digit 0 of index 510.
    EXPECT_EQ(written(), text.substr(0, 511));
}

TEST_F(DebugOutputTest, LinesOfManyThreadsNeverMix) {
    openOn(logFile_);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Long lines of varied length, so that a line written in pieces would show.
    auto lineOf = [](int thread, int line) {
        return "thread " + std::to_string(thread) + " line " + std::to_string(line) + " " +
               std::string(50 + (thread * 37 + line * 11) % 400, static_cast<char>('a' + thread));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &lineOf] {
            for (int l = 0; l < kLines; ++l) debugLine("%s\n", lineOf(t, l).c_str());
        });
    for (auto& thread : threads) thread.join();

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int l = 0; l < kLines; ++l) expected.insert(lineOf(t, l));
    std::istringstream in(written());
    std::set<std::string> seen;
    size_t foreign = 0;
    std::string firstForeign;
    for (std::string line; std::getline(in, line);) {
        // Only expected lines enter the seen set, and a second copy fails the insert. Equal set
        // sizes at the end therefore mean that no line was lost.
        if (expected.count(line) == 0 || !seen.insert(line).second) {
            if (foreign++ == 0) firstForeign = line;
        }
    }
    EXPECT_EQ(foreign, 0u) << "lines not written as such (or twice), the first: " << firstForeign.substr(0, 120);
    EXPECT_EQ(seen.size(), expected.size());
}

// Reopening without a usable target closes the sink that was open before.
class DebugSinkTargetTest : public DebugOutputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DebugSinkTargetTest, WithoutUsableTargetNothingIsWritten) {
    openOn(logFile_);
    ASSERT_TRUE(debugSinkOpen());
    // A std::string, so that the comparisons below look at the characters and not at pointers.
    const std::string target = GetParam();
    if (target == "<unset>") {
        // The first open set the variable, so it must be removed here; an empty value is a
        // separate case.
        unsetenv(kVariable);
        openDebugSink();
    } else {
        openOn(target == "<missing folder>" ? folder_.file("missing/debug.log") : target);
    }
    EXPECT_FALSE(debugSinkOpen());
    debugLine("dropped\n");
    EXPECT_EQ(written(), "");
}

INSTANTIATE_TEST_SUITE_P(Targets, DebugSinkTargetTest, ::testing::Values("<unset>", "", "<missing folder>"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             switch (info.index) {
                                 case 0: return std::string("Unset");
                                 case 1: return std::string("Empty");
                                 default: return std::string("MissingFolder");
                             }
                         });

TEST_F(DebugOutputTest, DashWritesToStandardErrorAndLeavesItOpen) {
    const std::string errFile = folder_.file("stderr.txt");
    int capture = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    // Text still buffered would otherwise land in the capture file after the redirect.
    fflush(stderr);
    int savedErr = dup(STDERR_FILENO);
    ASSERT_GE(savedErr, 0);
    ASSERT_EQ(dup2(capture, STDERR_FILENO), STDERR_FILENO);
    close(capture);

    openOn("-");
    const bool opened = debugSinkOpen();
    debugLine("to standard error %d\n", 2);
    closeDebugSink();
    // Closing the sink must not close the process's standard error.
    const bool errStillOpen = write(STDERR_FILENO, "after\n", 6) == 6;

    // Standard error is restored before the results are checked, so a failed check cannot leave it
    // redirected.
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(errStillOpen);
    EXPECT_EQ(test::readWholeFile(errFile), "to standard error 2\nafter\n");
}

}  // namespace
}  // namespace zy::platform
