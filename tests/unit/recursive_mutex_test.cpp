// The library's in-process recursive mutex and its scoped use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/ZYPythonEnviroment.h"
#include "platform/RecursiveMutex.h"

namespace zy::platform {
namespace {

TEST(RecursiveMutexTest, IsRecursiveForItsOwnerAndExcludesOtherThreads) {
    RecursiveMutex mutex;
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock());  // the owner takes it again
    bool otherGotIt = true;
    // The other thread uses tryLock because lock would block forever here and join would never
    // return. Joining at once also makes it valid to read otherGotIt afterwards.
    std::thread([&] { otherGotIt = mutex.tryLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    EXPECT_TRUE(mutex.unlock());
    std::thread([&] { otherGotIt = mutex.tryLock(); }).join();
    EXPECT_FALSE(otherGotIt);  // still held once
    EXPECT_TRUE(mutex.unlock());
    std::thread([&] {
        otherGotIt = mutex.tryLock();
        // The thread that took the mutex must also release it, before it ends and the mutex is
        // destroyed.
        if (otherGotIt) mutex.unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(RecursiveMutexTest, AReleaseAnswersWhetherItReleased) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "releasing a mutex one does not hold is the misuse ThreadSanitizer reports";
#endif
    RecursiveMutex mutex;
    EXPECT_FALSE(mutex.unlock());  // not held
    mutex.lock();
    bool releasedByOther = true;
    std::thread([&] { releasedByOther = mutex.unlock(); }).join();
    EXPECT_FALSE(releasedByOther);
    // With the lock() above this makes two holds. The first release() leaves one; the second must
    // answer false without touching it, which the successful unlock() that follows confirms.
    ScopedLock lock(mutex);  // nested: two acquisitions, each released once
    EXPECT_TRUE(lock.release());
    EXPECT_FALSE(lock.release());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.unlock());
}

TEST(RuntimeVersionTest, OnlyTheMajorAndMinorNumberBuiltForMatch) {
    const std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    const std::string next = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION + 1);
    struct Case {
        std::string text;
        bool matches;
    };
    // If built is "3.11", the text "3.110.1" also begins with it, so comparing the prefix alone
    // would accept it: a digit after the minor number must not match. The end of the text, "." and
    // "+" may follow.
    const Case cases[] = {
        {built + ".2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
        {built, true},
        {built + "+", true},
        {built + "0.1", false},  // 3.110 is another version
        {next + ".1 (main)", false},
        {"2.7.18", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::runtimeVersionMatches(c.text.c_str()), c.matches) << c.text;
    EXPECT_FALSE(runtime::runtimeVersionMatches(nullptr));
}

}  // namespace
}  // namespace zy::platform
