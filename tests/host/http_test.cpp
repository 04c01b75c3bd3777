// HTTP download objects through the exports.
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "Harness.h"

using namespace zytest;

namespace {

// The script's HTTP object is a dict; every function records its call and answers from the
// object's "answers" entry, which a test sets through the first text of GetHttpObject (a Python
// expression for the dict).
const char kHttpScript[] = R"PY(
@recorded
def GetHttpObject(O, url, s2, s3, i1, i2):
    if url == b'refuse':
        return 1
    if url == b'empty':
        return 0
    if url == b'raise':
        raise ConnectionError()
    O.append('decoy')
    O.append({'url': url, 'answers': eval(s2) if s2 else {}})
    return 0

def _answer(H, name, O=None):
    plan = H[0]['answers'].get(name, (0, [123]))
    if plan == 'raise':
        raise IOError(name)
    status, values = plan if isinstance(plan, tuple) else (plan, [])
    if O is not None:
        O.extend(values)
    return status

@recorded
def GetFileSize(H, O):
    return _answer(H, 'GetFileSize', O)

@recorded
def GetDownloadSize(H, O):
    return _answer(H, 'GetDownloadSize', O)

@recorded
def Download(H, s1, s2):
    return _answer(H, 'Download')

@recorded
def StopDownload(H):
    return _answer(H, 'StopDownload')

@recorded
def DestroyHttpObj(H):
    return _answer(H, 'DestroyHttpObj')
)PY";

// Drives the library's HTTP exports against a script whose HTTP object is a plain dict and checks
// what comes back to the host. A test plans the script's replies when it creates an object; each
// later call on that handle looks its reply up in the dict, and the test compares the returned
// number, the last error code and the recorded calls. The script has to be written and the library
// initialised before an object can be made, so tests begin with start() unless the uninitialised
// state is itself under test. The last error is shared by the whole process, so it is read
// straight after the call it belongs to.
class Http : public LibraryHost {
protected:
    // The script is written first because InitializeLib imports it. A failed ASSERT returns from
    // this helper only, so the calling test would still carry on.
    void start() {
        writeScript(kHttpScript);
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    // The text in answers is a Python dict expression that the script evaluates. Empty text gives
    // an empty plan, so each function falls back to status 0 and, where it returns a size, the
    // value 123.
    HttpObject* make(const char* answers = "") { return lib.GetHttpObject("http://h/f", answers, "s3", 4, 5); }
    // Adds one for each recorded call of that name, over everything logged so far.
    int count(const std::string& name) {
        int n = 0;
        for (const Call& c : calls()) n += c.name == name;
        return n;
    }
};

}  // namespace

TEST_F(Http, CreationPassesItsArgumentsAndTakesTheLastObject) {
    start();
    // A null text reaches the script as b'', and the two integers show that a negative value and
    // the largest int pass through unchanged.
    HttpObject* h = lib.GetHttpObject("http://h/f", nullptr, "three", -1, 2147483647);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    // The output list is recorded while still empty, before the script appends to it.
    EXPECT_EQ(calls()[0].args, (std::vector<std::string>{"list=[]", "bytes=b'http://h/f'", "bytes=b''", "bytes=b'three'",
                                                         "int=-1", "int=2147483647"}));
    // The script appended 'decoy' before the dict. Seeing the dict here shows that the handle
    // stands for the last item in the list.
    EXPECT_EQ(lib.Download(h, "a", nullptr), 0);
    EXPECT_EQ(calls().back().args,
              (std::vector<std::string>{"list=[{'url': b'http://h/f', 'answers': {}}]", "bytes=b'a'", "bytes=b''"}));
    HttpObject* other = make();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, h);
    // Making a second object must not disturb the first: both handles still answer with the
    // default 123.
    EXPECT_EQ(lib.GetFileSize(h), 123);
    EXPECT_EQ(lib.GetFileSize(other), 123);
}

// Does not use start(), because the first attempt has to happen before InitializeLib.
TEST_F(Http, CreationFailures) {
    writeScript(kHttpScript);
    load();
    EXPECT_EQ(make(), nullptr);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
    ASSERT_EQ(lib.InitializeLib(), 0);
    struct Case {
        const char* url;
        int code;
    };
    // A null or empty URL is refused with its own code. 'refuse' returns status 1 and 'empty'
    // returns 0 with nothing appended; both give a null handle without an error, while an
    // exception sets LIBERR_SCRIPT_FAILED.
    for (const Case& c : {Case{nullptr, LIBERR_BAD_URL}, Case{"", LIBERR_BAD_URL}, Case{"refuse", LIBERR_NONE},
                          Case{"empty", LIBERR_NONE}, Case{"raise", LIBERR_SCRIPT_FAILED}}) {
        EXPECT_EQ(lib.GetHttpObject(c.url, "", "", 0, 0), nullptr) << (c.url ? c.url : "NULL");
        EXPECT_EQ(lib.GetLibLastError(), c.code) << (c.url ? c.url : "NULL");
    }
    // No script call for a missing first text.
    EXPECT_EQ(count("GetHttpObject"), 3);
}

TEST_F(Http, SizesAndDownloadAnswers) {
    start();
    struct Case {
        const char* answers;
        int fileSize;
        int sizeCode;
        int download;
        int downloadCode;
    };
    // Sizes are taken as 32 unsigned bits and returned as int: 2**31 comes back as -2147483648 and
    // 2**32 - 1 as -1, both without an error. Values outside that range, text or an empty list
    // give 0 with an error. With two values the last one counts. A status of 1 gives -1 without an
    // error, while an exception or a None status gives -1 with one.
    const Case cases[] = {
        {"{'GetFileSize': (0, [4096]), 'Download': 7}", 4096, 0, 7, 0},
        {"{'GetFileSize': (0, [2**31]), 'Download': -9}", -2147483647 - 1, 0, -9, 0},
        {"{'GetFileSize': (0, [2**32 - 1])}", -1, 0, 0, 0},
        {"{'GetFileSize': (0, [2**32]), 'Download': 'raise'}", 0, LIBERR_SCRIPT_FAILED, 0, LIBERR_SCRIPT_FAILED},
        {"{'GetFileSize': (0, [-1]), 'Download': None}", 0, LIBERR_SCRIPT_FAILED, 0, LIBERR_SCRIPT_FAILED},
        {"{'GetFileSize': (0, ['12'])}", 0, LIBERR_SCRIPT_FAILED, 0, 0},
        {"{'GetFileSize': (0, [])}", 0, LIBERR_SCRIPT_FAILED, 0, 0},
        {"{'GetFileSize': (0, [1, 2])}", 2, 0, 0, 0},
        {"{'GetFileSize': (1, [5])}", -1, 0, 0, 0},
        {"{'GetFileSize': 'raise'}", -1, LIBERR_SCRIPT_FAILED, 0, 0},
        {"{'GetFileSize': (None, [5])}", -1, LIBERR_SCRIPT_FAILED, 0, 0},
    };
    for (const Case& c : cases) {
        HttpObject* h = make(c.answers);
        ASSERT_NE(h, nullptr) << c.answers;
        EXPECT_EQ(lib.GetFileSize(h), c.fileSize) << c.answers;
        EXPECT_EQ(lib.GetLibLastError(), c.sizeCode) << c.answers;
        // A row without a 'Download' entry gets status 0. An exception or a None status also
        // returns 0, so only the last error tells them apart from success.
        EXPECT_EQ(lib.Download(h, "u", "f"), c.download) << c.answers;
        // A success clears the code left by the call before: in the ['12'] row the size fails, yet
        // the download leaves 0.
        EXPECT_EQ(lib.GetLibLastError(), c.downloadCode) << c.answers;
    }
    HttpObject* h = make("{'GetDownloadSize': (0, [77]), 'StopDownload': 3}");
    EXPECT_EQ(lib.GetDownloadSize(h), 77);
    // The script's status 3 is handed back as it is and does not count as an error.
    EXPECT_EQ(lib.StopDownload(h), 3);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    HttpObject* g = make("{'StopDownload': 'raise'}");
    EXPECT_EQ(lib.StopDownload(g), 0);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
}

TEST_F(Http, DestroyTellsTheScriptOnce) {
    start();
    HttpObject* h = make();
    HttpObject* failing = make("{'DestroyHttpObj': 'raise'}");
    // The first destroy ends the handle, so the second is answered with LIBERR_BAD_HANDLE.
    lib.DestoryHttpObj(h);
    EXPECT_EQ(lib.GetLibLastError(), 0);
    lib.DestoryHttpObj(h);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    // The handle is gone even though the script raised; the loop below finds it unusable.
    lib.DestoryHttpObj(failing);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_SCRIPT_FAILED);
    // One call for each object: the repeated destroy of h did not reach the script.
    EXPECT_EQ(count("DestroyHttpObj"), 2);
    int local = 0;
    // Two released handles, a null one and the address of a local variable that was never a handle
    // must all get the same answer from each export.
    for (HttpObject* bad : {h, failing, static_cast<HttpObject*>(nullptr), reinterpret_cast<HttpObject*>(&local)}) {
        EXPECT_EQ(lib.GetFileSize(bad), -1);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        EXPECT_EQ(lib.Download(bad, "", ""), -1);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
        lib.DestoryHttpObj(bad);
        EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    }
}

TEST_F(Http, ObjectsLeftAtShutDownAreOrphans) {
    start();
    HttpObject* a = make();
    HttpObject* b = make();
    ASSERT_NE(lib.UninitializeLib(), 0);
    // Not initialised: the initialised test answers first.
    EXPECT_EQ(lib.GetFileSize(a), -1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
    EXPECT_EQ(lib.StopDownload(a), -1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
    // Released without entering the stopped runtime.
    lib.DestoryHttpObj(a);
    // The code reports the stopped library, but the handle was released all the same, as the next
    // destroy shows.
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_NOT_INITIALIZED);
    lib.DestoryHttpObj(a);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);

    // A new runtime never sees an object of the old one.
    ASSERT_EQ(lib.InitializeLib(), 0);
    // The library is running again, so the handle itself is now what gets refused.
    EXPECT_EQ(lib.GetFileSize(b), -1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    EXPECT_EQ(lib.Download(b, "", ""), -1);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    lib.DestoryHttpObj(b);
    // An orphan can still be released once without an error, although the other calls refuse it.
    EXPECT_EQ(lib.GetLibLastError(), 0);
    lib.DestoryHttpObj(b);
    EXPECT_EQ(lib.GetLibLastError(), LIBERR_BAD_HANDLE);
    // Neither orphan's release reached the script, in the stopped state or after the restart.
    EXPECT_EQ(count("DestroyHttpObj"), 0);
    EXPECT_EQ(lib.GetFileSize(make()), 123);
}

TEST_F(Http, ConcurrentDestroysTellTheScriptOnce) {
    start();
    for (int round = 0; round < 20; ++round) {
        HttpObject* h = make("{'DestroyHttpObj': 0}");
        // A start gate: each thread adds itself and spins until all four are there, so that the
        // destroys overlap as closely as possible.
        std::atomic<int> ready{0};
        // Each thread writes its own element and the vector is read only after the joins, so no
        // lock is needed.
        std::vector<int> codes(4, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                lib.DestoryHttpObj(h);
                codes[t] = lib.GetLibLastError();  // the code is one per process: none or LIBERR_BAD_HANDLE from anyone
            });
        for (auto& t : threads) t.join();
        for (int code : codes) EXPECT_TRUE(code == LIBERR_NONE || code == LIBERR_BAD_HANDLE) << code;
    }
    // Of the 80 destroys, four in each of 20 rounds, one per round reached the script.
    EXPECT_EQ(count("DestroyHttpObj"), 20);
}
