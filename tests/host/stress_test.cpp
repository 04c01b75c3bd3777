// A standing stress test: 16 host threads mixing every kind of call on private and shared
// sessions and HTTP objects, some destroying what others use, one restarting the library, while
// a thread of the script pushes numbered records to every session. Every record a private session
// was pushed arrives there, in order; a gap is allowed only where the buffer overflowed (it keeps
// the newest 65,536 bytes) or the session ended. A watchdog fails a hang.
//
// ZY_STRESS_SECONDS sets the time (20 s by default).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

using namespace zytest;

namespace {

// Records are 16 bytes, "S000123Q00000045": the session's serial and the record's number. The
// buffer's 65,536 bytes hold exactly 4,096 of them, so an overflow never cuts one.
const char kStressScript[] = R"PY(
import itertools, threading, time, ZYProtocol

_serials = itertools.count(1)
_sessions = {}   # handle -> [serial, next record number]
_lock = threading.Lock()
_stop = threading.Event()

class Session:
    def __init__(self):
        self.serial, self.handle = next(_serials), None

def GetProtocolObject(O, protocol, login, route):
    O.append(Session())
    return 0

def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    with _lock:
        _sessions[handle] = [S[0].serial, 0]
    return 0

def Login(S):
    return 0

def SendCmd(O, S, command, *rest):
    if command == b'serial':
        O.append(str(S[0].serial))
    elif command == b'pushed':
        with _lock:
            O.append(str(_sessions.get(S[0].handle, [0, 0])[1]))
    else:
        O.append(b'answer:' + command)
    return 0

def SendRawCmd(S, command):
    return 0

def Destroy(S):
    with _lock:
        _sessions.pop(S[0].handle, None)
    return 0

def Pwd(S, O):
    O.append(b'/')
    return 0

def List(S, path, O):
    for i in range(5):
        O.append([b'n', b'/n', i, 0, b'-', b'u', i, 1.0, 2.0, 3.0])
    return 0

def GetHttpObject(O, *args):
    O.append(object())
    return 0

def GetFileSize(H, O):
    O.append(7)
    return 0

def DestroyHttpObj(H):
    return 0

def _push():
    while not _stop.is_set():
        with _lock:
            batch = [(h, s) for h, s in _sessions.items()]
        for handle, state in batch:
            # Counted and pushed under the lock: a count read by the host was pushed in full.
            with _lock:
                first = state[1]
                count = 1 + first % 7
                state[1] += count
                text = b''.join(b'S%06dQ%08d' % (state[0], n) for n in range(first, first + count))
                ZYProtocol.notify(handle, 2, text)
        time.sleep(0.0005)

_pusher = threading.Thread(target=_push)
_pusher.start()

def destorySingletone():
    _stop.set()
    _pusher.join()
    return 0
)PY";

constexpr size_t kRecord = 16;
constexpr size_t kBufferBytes = 65536;


class Stress : public LibraryHost {
protected:
    void SetUp() override {
        LibraryHost::SetUp();
        writeScript(kStressScript);
        load();
    }
    void TearDown() override {
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }
    // Nothing received is the empty text here.
    std::string take(CmdResult* r) { return LibraryHost::take(r, ""); }
    ProtocolSession* open(const char* protocol) {
        ProtocolSession* s =
            lib.GetProtocolObject(protocol, "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, false);
        if (s && lib.Login(s) != 0) {
            lib.Destory(s);
            return nullptr;
        }
        return s;
    }
    std::string command(ProtocolSession* s, const char* text) {
        return take(lib.SendCmd(s, text, 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
    }

    // A session one thread owns and takes the text of, with what it has received so far.
    struct Private {
        ProtocolSession* session = nullptr;
        long serial = 0;
        long next = 0;   // the number of the record expected next
        long epoch = 0;  // the restart count when it was made: a restart ends it
    };

    // Checks one take against the records expected next.
    void account(Private& p, const std::string& text, Findings& findings) {
        if (text.size() % kRecord != 0) return findings.add("a take of " + std::to_string(text.size()) + " bytes");
        for (size_t at = 0; at < text.size(); at += kRecord) {
            long serial = 0, number = 0;
            if (std::sscanf(text.c_str() + at, "S%6ldQ%8ld", &serial, &number) != 2)
                return findings.add("a record that does not read: " + text.substr(at, kRecord));
            if (serial != p.serial)
                return findings.add("session " + std::to_string(p.serial) + " got a record of " + std::to_string(serial));
            // Only an overflow (a full take) may skip records, and only before its first one.
            const bool skipped = number != p.next;
            if (skipped && !(at == 0 && text.size() == kBufferBytes && number > p.next))
                return findings.add("session " + std::to_string(p.serial) + " expected record " +
                                    std::to_string(p.next) + ", got " + std::to_string(number));
            p.next = number + 1;
        }
    }

    int seconds() const {
        const char* value = getenv("ZY_STRESS_SECONDS");
        return value && std::atoi(value) > 0 ? std::atoi(value) : 20;
    }
};

TEST_F(Stress, SixteenThreadsMixingEveryCallLoseNoRecordAndNeverHang) {
    const int duration = seconds();
    const IsolatedResult run = runIsolated(duration + 90, [&] {
        ASSERT_EQ(lib.InitializeLib(), 0);
        Findings findings;
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0}, checkedRecords{0}, restarts{0};
        std::atomic<long> restarting{0};  // odd while a restart runs
        // Shared objects, replaced by whoever finds one gone.
        std::mutex sharedMutex;
        std::vector<ProtocolSession*> shared(8, nullptr);
        std::vector<HttpObject*> sharedHttp(4, nullptr);

        const auto worker = [&](int index) {
            std::mt19937 random(static_cast<unsigned>(index));
            Private mine;
            const auto renew = [&] {
                if (mine.session) lib.Destory(mine.session);
                mine = Private{};
                mine.epoch = restarting.load();
                mine.session = open(index % 3 == 0 ? "ftp" : "telnet");
                if (mine.session) mine.serial = std::atol(command(mine.session, "serial").c_str());
            };
            renew();
            while (!stop.load()) {
                ++calls;
                switch (random() % 10) {
                    case 0:
                    case 1: {  // the private session's text, accounted
                        if (!mine.session || mine.serial == 0) {
                            renew();
                            break;
                        }
                        // The last error is the process's, shared by every thread: a session ended
                        // by a restart is told by the restart count instead.
                        const std::string text = take(lib.RecvCmdMsg(mine.session));
                        if (restarting.load() != mine.epoch) {
                            renew();
                            break;
                        }
                        const long before = mine.next;
                        account(mine, text, findings);
                        checkedRecords += mine.next - before;
                        break;
                    }
                    case 2: {  // a command on the private session
                        if (!mine.session) break;
                        const std::string text = command(mine.session, "x");
                        // Refused only when a restart ended the session or ran meanwhile.
                        if (text != "answer:x" && restarting.load() == mine.epoch && mine.epoch % 2 == 0)
                            findings.add("a command answered \"" + text + "\"");
                        break;
                    }
                    case 3: {  // file commands and a listing
                        if (!mine.session) break;
                        CmdResult* pwd = lib.Pwd(mine.session);
                        if (pwd) lib.DelelteCmdResult(pwd);
                        for (FileObject* f = lib.List(mine.session, "/"); f;) {
                            FileObject* next = f->next;
                            lib.DeleteFileObject(f);
                            f = next;
                        }
                        break;
                    }
                    case 4:
                    case 5: {  // a shared session: used, or made when missing
                        const size_t slot = random() % shared.size();
                        ProtocolSession* s;
                        {
                            std::lock_guard<std::mutex> lock(sharedMutex);
                            s = shared[slot];
                        }
                        if (!s) {
                            s = open("telnet");
                            std::lock_guard<std::mutex> lock(sharedMutex);
                            if (!shared[slot]) {
                                shared[slot] = s;
                                s = nullptr;
                            }
                        }
                        if (s) {
                            const std::string text = take(lib.RecvCmdMsg(s));
                            if (text.size() % kRecord != 0) findings.add("a shared take out of step");
                            command(s, "y");
                        }
                        break;
                    }
                    case 6: {  // a shared session destroyed under the others' feet
                        const size_t slot = random() % shared.size();
                        ProtocolSession* s;
                        {
                            std::lock_guard<std::mutex> lock(sharedMutex);
                            s = shared[slot];
                            shared[slot] = nullptr;
                        }
                        if (s) lib.Destory(s);
                        break;
                    }
                    case 7: {  // shared HTTP objects, used and destroyed
                        const size_t slot = random() % sharedHttp.size();
                        HttpObject* h;
                        {
                            std::lock_guard<std::mutex> lock(sharedMutex);
                            h = sharedHttp[slot];
                            if (!h) sharedHttp[slot] = h = lib.GetHttpObject("http://h/f", "", "", 0, 0);
                        }
                        const int size = lib.GetFileSize(h);
                        if (size != 7 && size != -1) findings.add("GetFileSize gave " + std::to_string(size));
                        if (random() % 4 == 0) {
                            {
                                std::lock_guard<std::mutex> lock(sharedMutex);
                                if (sharedHttp[slot] != h) break;
                                sharedHttp[slot] = nullptr;
                            }
                            lib.DestoryHttpObj(h);
                        }
                        break;
                    }
                    case 8:  // a private session of a short life
                        if (ProtocolSession* s = open("ssh")) lib.Destory(s);
                        break;
                    default:  // the last error, the library state
                        lib.GetLibLastError();
                        char version[32];
                        lib.GetLibVersion(version, sizeof version);
                        break;
                }
            }
            if (mine.session) {
                // The last records: everything pushed must arrive unless the session ended.
                const long pushed = std::atol(command(mine.session, "pushed").c_str());
                account(mine, take(lib.RecvCmdMsg(mine.session)), findings);
                if (restarting.load() == mine.epoch && mine.next < pushed && mine.serial != 0)
                    findings.add("session " + std::to_string(mine.serial) + " took " + std::to_string(mine.next) +
                                 " of " + std::to_string(pushed) + " records");
                lib.Destory(mine.session);
            }
        };

        std::vector<std::thread> threads;
        for (int i = 0; i < 15; ++i) threads.emplace_back(worker, i);
        // The sixteenth restarts the library now and then.
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                if (stop.load()) break;
                ++restarting;
                if (lib.UninitializeLib() == 0 || lib.InitializeLib() != 0) findings.add("a restart failed");
                ++restarting;
                ++restarts;
            }
        });
        // The records are the point of the run: on a loaded machine it goes on (for at most as
        // long again) until enough were accounted.
        std::this_thread::sleep_for(std::chrono::seconds(duration));
        for (int extra = 0; extra < duration * 10 && checkedRecords.load() <= 1000; ++extra)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(findings.count(), 0) << findings.report();
        EXPECT_GT(checkedRecords.load(), 1000);
        EXPECT_GT(restarts.load(), 0);
        std::printf("stress: %d s, %ld calls, %ld records accounted, %ld restarts\n", duration, calls.load(),
                    checkedRecords.load(), restarts.load());
        EXPECT_NE(lib.UninitializeLib(), 0);
    });
    EXPECT_TRUE(run.ok()) << describe(run);
}

}  // namespace
