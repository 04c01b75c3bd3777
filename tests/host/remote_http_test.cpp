// The reference module's HTTP downloads through the library's exports, against nginx and a
// scripted peer on loopback: progress polled while the download runs on a thread of the module,
// a stop and a resume by range, redirects, broken and missing answers, and sizes past 4 GiB.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "RemoteSessions.h"

using namespace zytest;

namespace {

using Clock = std::chrono::steady_clock;
// More than any download here moves: waiting for it waits for the end of a failing one.
constexpr long long kNever = 1LL << 40;

class Downloads : public RemoteSessions {
protected:
    // `port` is the name under which peer() keeps the number, not the number itself.
    std::string url(const std::string& path, const char* port = "http_port") const {
        return "http://127.0.0.1:" + peer(port) + path;
    }
    HttpObject* object(const std::string& address, int flags = 0) {
        HttpObject* h = lib.GetHttpObject(address.c_str(), "", "", 10, flags);
        EXPECT_NE(h, nullptr) << lib.GetLibLastError();
        return h;
    }
    // Polls until the download has moved `atLeast` bytes, or ended (a failure reads -1).
    int waitFor(HttpObject* h, long long atLeast, int total) {
        int done = 0;
        // Gives up after 60 seconds and returns the last reading, so the caller's comparison fails
        // instead of the test hanging.
        for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
            done = lib.GetDownloadSize(h);
            // A total of 0 means that the caller does not give one. With kNever for atLeast, which
            // no int can reach, only a failure, the total or the deadline ends the wait.
            if (done < 0 || done >= atLeast || (total > 0 && done == total)) return done;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done;
    }
    void writeRandom(const std::string& path, size_t size) {
        std::string bytes(size, '\0');
        std::mt19937_64 random(3);
        for (size_t i = 0; i + 8 <= size; i += 8) {
            const uint64_t word = random();
            std::memcpy(&bytes[i], &word, 8);
        }
        writeFile(path, bytes);
    }
    bool exists(const std::string& path) const {
        struct stat st{};
        return stat(path.c_str(), &st) == 0;
    }
};

}  // namespace

TEST_F(Downloads, AHundredMebibytesWithProgressPolledWhileTheyArrive) {
    const std::string source = peer("http_root") + "/big.bin", target = folder() + "/big.bin";
    writeRandom(source, 100u << 20);
    HttpObject* h = object(url("/big.bin"));
    EXPECT_EQ(lib.GetFileSize(h), 100 << 20) << "announced before the download";
    ASSERT_EQ(lib.Download(h, target.c_str(), ""), 0);
    // Counts the readings that were below the full size. The loop does not sleep, so that it can
    // catch a fast local transfer while it is still running. A failure reads below zero and ends
    // it too.
    int polls = 0, last = 0;
    while ((last = lib.GetDownloadSize(h)) >= 0 && last < (100 << 20)) ++polls;
    EXPECT_EQ(last, 100 << 20);
    EXPECT_GT(polls, 0) << "Download returned before the file was there";
    // The count can be complete shortly before the file has its final name, so up to about one
    // second is allowed for that.
    for (int i = 0; i < 500 && !exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(readFile(target) == readFile(source));
    EXPECT_FALSE(exists(target + ".part"));
    lib.DestoryHttpObj(h);
}

TEST_F(Downloads, AStoppedDownloadLeavesOnlyItsPartAndResumesByRangeToTheSameFile) {
    const std::string source = peer("http_root") + "/big.bin", target = folder() + "/big.bin";
    writeRandom(source, 100u << 20);
    HttpObject* h = object(url("/limited/big.bin"));
    ASSERT_EQ(lib.Download(h, target.c_str(), ""), 0);
    // 20 of the 100 MiB must have arrived before the stop, so that there is a real part to resume
    // from.
    ASSERT_GE(waitFor(h, 20 << 20, 0), 20 << 20);
    EXPECT_EQ(lib.StopDownload(h), 0);
    EXPECT_FALSE(exists(target)) << "a stopped download has no file under its final name";
    struct stat part{};
    ASSERT_EQ(stat((target + ".part").c_str(), &part), 0);
    // Smaller than the whole file, which shows that the stop came in the middle.
    EXPECT_LT(part.st_size, 100 << 20);
    lib.DestoryHttpObj(h);

    // A new object that knows nothing of the first one. It is given the same target, since the
    // part to resume lies beside it as target + ".part".
    h = object(url("/big.bin"), 1);  // the resume flag
    ASSERT_EQ(lib.Download(h, target.c_str(), ""), 0);
    // Returns the first reading above zero. A download that began again from the start could show
    // a smaller number here than the part already had.
    const int first = waitFor(h, 1, 0);
    EXPECT_GE(first, part.st_size) << "the resumed download starts where the part ended";
    EXPECT_EQ(waitFor(h, 100 << 20, 100 << 20), 100 << 20);
    for (int i = 0; i < 500 && !exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(readFile(target) == readFile(source)) << "the resumed file differs";
    lib.DestoryHttpObj(h);
}

TEST_F(Downloads, RedirectsAreFollowedWithinABoundAndBadAnswersFailWithoutAFile) {
    writeRandom(peer("http_root") + "/big.bin", 1u << 20);
    struct Case {
        const char* what;
        std::string address;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"a redirect", url("/moved"), true},
        {"a redirect loop", url("/loop"), false},
        {"a missing file", url("/missing.bin"), false},
        {"a connection closed half-way", url("/broken", "http_peer_port"), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case has its own target, so the file of the redirect that succeeds cannot be taken
        // for one left by a failing case.
        const std::string target = folder() + "/out" + std::to_string(i);
        HttpObject* h = object(c.address);
        // Download answers 0 for the failing addresses too: it only starts the transfer, and the
        // failure shows later in the polled size.
        ASSERT_EQ(lib.Download(h, target.c_str(), ""), 0) << c.what;
        if (c.succeeds) {
            EXPECT_EQ(waitFor(h, 1 << 20, 1 << 20), 1 << 20) << c.what;
        } else {
            EXPECT_EQ(waitFor(h, kNever, 0), -1) << c.what << ": a failed download reads -1";
            // The failed transfer is reported by the reading of -1 alone; the call that reads it
            // succeeded, so the last error stays 0.
            EXPECT_EQ(lib.GetLibLastError(), 0) << c.what;
            EXPECT_FALSE(exists(target)) << c.what;
        }
        lib.DestoryHttpObj(h);
    }
}

TEST_F(Downloads, AChecksumThatDoesNotMatchFailsTheDownload) {
    writeFile(peer("http_root") + "/small.txt", "abc");
    const std::string target = folder() + "/small.txt";
    const char* right = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"
    const char* wrong = "0000000000000000000000000000000000000000000000000000000000000000";
    HttpObject* h = object(url("/small.txt"));
    ASSERT_EQ(lib.Download(h, target.c_str(), wrong), 0);
    EXPECT_EQ(waitFor(h, kNever, 0), -1);
    EXPECT_FALSE(exists(target));
    // The same object is used again after its failure, and the second download must not be
    // affected by the first.
    ASSERT_EQ(lib.Download(h, target.c_str(), right), 0);
    EXPECT_EQ(waitFor(h, 3, 3), 3);
    for (int i = 0; i < 500 && !exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(readFile(target), "abc");
    lib.DestoryHttpObj(h);
}

TEST_F(Downloads, SizesFromFourGibibytesOnAnswerTheirDocumentedValue) {
    const std::string huge = peer("http_root") + "/huge.bin";
    writeFile(huge, "");
    // A sparse file of 5 GiB takes next to no disk space, and the test asks only for its size
    // without downloading it.
    ASSERT_EQ(truncate(huge.c_str(), 5LL << 30), 0);
    HttpObject* h = object(url("/huge.bin"));
    // -2 keeps this case apart from the -1 that a failed download reads.
    EXPECT_EQ(lib.GetFileSize(h), -2) << "4 GiB or more";
    EXPECT_EQ(lib.GetLibLastError(), 0);
    lib.DestoryHttpObj(h);
}
