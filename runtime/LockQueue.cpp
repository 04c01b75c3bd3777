#include "runtime/LockQueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/Futex.h"
#include "platform/Ticks.h"

namespace zy::runtime::lock_queue {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The status word: a sequence number that every change advances (so that a thread comparing
// against the status it last saw or wrote cannot be fooled by a repeat) and the owner's phase.
enum Phase : uint64_t {
    kFree = 0,       // no owner: the first waiter takes the queue
    kKept = 1,       // the owner gave the lock back and may come back for its next call
    kAcquiring = 2,  // the owner is taking the lock
    kInCall = 3,     // the owner holds the lock, or gave it up inside its call
};
constexpr uint64_t phaseOf(uint64_t status) { return status & 3; }
constexpr uint64_t advance(uint64_t status, Phase phase) { return (((status >> 2) + 1) << 2) | phase; }

constexpr uint32_t kRunLength = 64;      // calls an owner makes in a row while others wait...
constexpr auto kGap = 2500ns;            // ...while it comes back within this
constexpr auto kHeadPatience = 100us;    // the first waiter ends the owner's run after this
constexpr auto kLongCall = 10us;         // a call longer than this ends outside the queue...
constexpr auto kLongestCallThreshold = 160us;  // ...or up to this, for threads whose calls compute
constexpr auto kLongAcquisition = 200us; // an owner waiting this long: the lock is busy elsewhere
constexpr auto kStopSpinning = 20us;     // a first waiter behind a waiting owner sleeps this long
constexpr auto kOpenFor = 100ms;          // an open queue stays open this long, unless extended
constexpr auto kLongestWait = 2ms;       // no wait in the queue lasts longer

using platform::ticks;
using platform::ticksIn;
using platform::ticksSince;

// A waiter, on its own stack, linked while it waits.
struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    // 1 while the waiter may spin, 0 while it should sleep; a futex word, changed by whoever
    // moves the waiter near the front or opens the queue.
    std::atomic<uint32_t> awake{0};
    bool first = false;  // goes before the others in line; under the queue lock
};

// Initialised as the library loads, before any call: no guard to pass on every call.
struct Queue {
    // What every call reads and its owner writes, on one line.
    alignas(64) std::atomic<uint64_t> status{kFree};
    std::atomic<uint64_t> callStart{0};  // ticks when the owner got the lock
    std::atomic<uint64_t> longAfter{0};  // ticks after which the owner's call counts as long; 0: 10 us
    std::atomic<uint64_t> runStart{0};   // ticks when a waiter took the queue over; 0: not known
    // The waiters' own.
    alignas(64) std::atomic<uint32_t> waiting{0};
    std::atomic<uint64_t> openUntil{0};  // ticks; 0 while the queue is closed
    // Releases of the lock by host calls that do not own the queue: calls that ran long and were
    // taken over, waiters that waited too long, calls through an open queue (and owners while it
    // is open). A call that waits long for the lock and sees none was kept waiting by a thread
    // of the script.
    std::atomic<uint32_t> hostReleases{0};
    // Calls taken over while they ran long and not yet ended: one of them may hold the lock. (In a
    // child after fork it may go below zero once, when the forking thread's call was one.)
    std::atomic<int32_t> longCalls{0};
    std::atomic<Waiter*> head{nullptr};
    std::atomic<bool> lineLocked{false};
    Waiter* tail = nullptr;  // under the queue lock
    std::atomic<int> on{-1};  // -1 until the setting is read
};

Queue g_queue;  // constant-initialised: every member has a constant initialiser
inline Queue& queue() { return g_queue; }

bool readSetting() {
    static const bool on = [] {
        const char* setting = getenv("ZYPROTOCOL_HOST_GATE");
        // On one core a spinning waiter only keeps the owner from running.
        const bool wanted = std::thread::hardware_concurrency() >= 2 && !(setting && std::strcmp(setting, "0") == 0);
        if (wanted) pthread_atfork(nullptr, nullptr, &resetAfterFork);
        return wanted;
    }();
    g_queue.on.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
}

inline bool isOn() {
    const int on = g_queue.on.load(std::memory_order_relaxed);
    return on > 0 || (on < 0 && readSetting());
}

// Held for a few instructions: linking, unlinking, walking the first waiters.
class LineLock {
public:
    explicit LineLock(Queue& q) : q_(q) {
        while (q_.lineLocked.exchange(true, std::memory_order_acquire))
            while (q_.lineLocked.load(std::memory_order_relaxed)) platform::spinPause();
    }
    ~LineLock() { q_.lineLocked.store(false, std::memory_order_release); }
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

private:
    Queue& q_;
};

// Under the queue lock: lets the first waiter spin; answers it if it must be woken.
Waiter* rouseFront(Queue& q) {
    Waiter* first = q.head.load(std::memory_order_relaxed);
    if (!first || first->awake.load(std::memory_order_relaxed)) return nullptr;
    first->awake.store(1, std::memory_order_release);
    return first;
}

// Links `self` at the end of the line, or, when it goes first, after the others that go first.
void joinLine(Queue& q, Waiter& self) {
    LineLock lock(q);
    Waiter* before = q.tail;
    if (self.first) {
        before = nullptr;
        for (Waiter* w = q.head.load(std::memory_order_relaxed); w && w->first; w = w->next) before = w;
    }
    Waiter* after = before ? before->next : q.head.load(std::memory_order_relaxed);
    self.prev = before;
    self.next = after;
    if (before)
        before->next = &self;
    else
        q.head.store(&self, std::memory_order_release);
    if (after)
        after->prev = &self;
    else
        q.tail = &self;
    q.waiting.fetch_add(1, std::memory_order_acq_rel);
    // Only the first waiter spins: one that went first sends the one it displaced to sleep.
    self.awake.store(before ? 0 : 1, std::memory_order_relaxed);
    if (!before && after) after->awake.store(0, std::memory_order_relaxed);
}

void leaveLine(Queue& q, Waiter& self) {
    Waiter* sleeper;
    {
        LineLock lock(q);
        if (self.prev)
            self.prev->next = self.next;
        else
            q.head.store(self.next, std::memory_order_release);
        if (self.next)
            self.next->prev = self.prev;
        else
            q.tail = self.prev;
        q.waiting.fetch_sub(1, std::memory_order_acq_rel);
        sleeper = rouseFront(q);
    }
    // Outside the lock: it may have left meanwhile, and waking a word no one sleeps on is
    // harmless.
    if (sleeper) platform::futexWakeAll(sleeper->awake);
}

// A new call's standing; what the thread learnt from its earlier calls stays.
void clearCall(Place& place) {
    place.status = 0;
    place.batch = 0;
    place.callStart = 0;
    place.releasesSeen = 0;
    place.owner = place.outside = place.throughOpenQueue = false;
}
void own(Place& place, uint64_t status, uint32_t batch) {
    clearCall(place);
    place.status = status;
    place.batch = batch;
    place.owner = true;
}

// Whether the queue is open now; closes it once its time is up.
bool isOpen(Queue& q) {
    uint64_t until = q.openUntil.load(std::memory_order_acquire);
    if (until == 0) return false;
    if (ticks() < until) return true;
    q.openUntil.compare_exchange_strong(until, 0, std::memory_order_acq_rel);
    return false;
}

// Opens the queue, or keeps it open, for a while from now.
void keepOpen(Queue& q) {
    const uint64_t until = ticks() + static_cast<uint64_t>(ticksIn(kOpenFor));
    uint64_t current = q.openUntil.load(std::memory_order_relaxed);
    while (current < until && !q.openUntil.compare_exchange_weak(current, until, std::memory_order_acq_rel)) {
    }
}

// While the queue is open, every waiter and every new call goes to the lock directly, as without
// the queue: with a thread of the script holding the lock, the host's calls must all wait there
// to get it when it is given up.
void openQueue(Queue& q) {
    keepOpen(q);
    LineLock lock(q);
    for (Waiter* w = q.head.load(std::memory_order_relaxed); w; w = w->next)
        if (w->awake.exchange(1, std::memory_order_acq_rel) == 0) platform::futexWakeAll(w->awake);
}

// This call goes to the lock directly through the open queue.
void goThroughOpenQueue(Queue& q, Place& place) {
    clearCall(place);
    place.throughOpenQueue = true;
    place.status = ticks();
    place.releasesSeen = q.hostReleases.load(std::memory_order_relaxed);
}

// This call goes to the lock directly after waiting too long.
void goOutside(Place& place) {
    clearCall(place);
    place.outside = true;
}

// The first waiter: whether to take the queue from its owner now.
bool mayTakeOver(Queue& q, uint64_t status, Clock::duration unchanged, Clock::duration atHead) {
    switch (phaseOf(status)) {
        case kFree: return true;
        case kKept: {
            if (unchanged >= kGap) return true;
            // The owner's run, from when it took the queue over, or else from this wait at the front.
            const uint64_t runStart = q.runStart.load(std::memory_order_relaxed);
            return runStart ? ticksSince(runStart) >= ticksIn(kHeadPatience) : atHead >= kHeadPatience;
        }
        // Judged by the owner's call, from when it got the lock, not by this wait.
        case kInCall: {
            const uint64_t longAfter = q.longAfter.load(std::memory_order_relaxed);
            return ticksSince(q.callStart.load(std::memory_order_relaxed)) >=
                   (longAfter ? static_cast<int64_t>(longAfter) : ticksIn(kLongCall));
        }
        default: return false;
    }
}

void waitInLine(Queue& q, Place& place, bool first) {
    clearCall(place);
    if (isOpen(q)) return goThroughOpenQueue(q, place);
    Waiter self;
    self.first = first;
    joinLine(q, self);
    const Clock::time_point deadline = Clock::now() + kLongestWait;
    uint64_t seen = ~uint64_t{0};
    uint32_t releasesWhenSeen = 0;
    Clock::time_point seenSince{}, headSince{};
    bool atHead = false;
    for (;;) {
        if (isOpen(q)) {
            leaveLine(q, self);
            return goThroughOpenQueue(q, place);
        }
        const Clock::time_point now = Clock::now();
        // A waiter at the front judges the owner before its deadline: one kept from running past
        // it (a loaded machine) must still take a long call over or see that the script holds
        // the lock, not merely go to the lock alone.
        const bool late = now >= deadline;
        if (q.head.load(std::memory_order_acquire) != &self) {
            if (late) {
                leaveLine(q, self);
                return goOutside(place);
            }
            if (self.awake.load(std::memory_order_acquire))
                platform::spinPause();
            else
                platform::futexWait(self.awake, 0, std::chrono::nanoseconds(deadline - now).count());
            continue;
        }
        if (!atHead) atHead = true, headSince = now;
        // One that came to the front late still watches the owner for a while.
        const bool lateAtHead = late && now - headSince >= kLongAcquisition;
        uint64_t status = q.status.load(std::memory_order_acquire);
        if (status != seen) {
            seen = status;
            seenSince = now;
            releasesWhenSeen = q.hostReleases.load(std::memory_order_relaxed);
        }
        if (mayTakeOver(q, status, now - seenSince, now - headSince)) {
            const uint64_t mine = advance(status, kAcquiring);
            // Counted before the take-over: the call taken over may end (and count itself out)
            // right after it.
            const bool takesALongCall = phaseOf(status) == kInCall;
            if (takesALongCall) q.longCalls.fetch_add(1, std::memory_order_relaxed);
            if (q.status.compare_exchange_strong(status, mine, std::memory_order_acq_rel)) {
                q.runStart.store(ticks(), std::memory_order_relaxed);
                leaveLine(q, self);
                own(place, mine, 1);
                return;
            }
            if (takesALongCall) q.longCalls.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        if (phaseOf(status) != kAcquiring) {
            if (lateAtHead) {
                leaveLine(q, self);
                return goOutside(place);
            }
            platform::spinPause();
        } else if (now - seenSince >= kLongAcquisition) {
            // The lock is busy elsewhere. If no host call gave it back meanwhile and none that ran
            // long is still running, a thread of the script holds it: everyone goes to the lock.
            // Otherwise calls of the host's take turns there with this owner: this waiter joins.
            leaveLine(q, self);
            if (q.hostReleases.load(std::memory_order_relaxed) != releasesWhenSeen ||
                q.longCalls.load(std::memory_order_relaxed) > 0) return goOutside(place);
            openQueue(q);
            return goThroughOpenQueue(q, place);
        } else if (lateAtHead) {
            leaveLine(q, self);
            return goOutside(place);
        } else if (now - seenSince >= kStopSpinning) {
            // The owner waits for the lock: no use spinning while it lasts.
            platform::futexWait(self.awake, 1, std::chrono::nanoseconds(kStopSpinning).count());
        } else {
            platform::spinPause();
        }
    }
}

}  // namespace

bool enabled() { return isOn(); }
unsigned waitingCount() { return queue().waiting.load(std::memory_order_relaxed); }

void enter(Place& place) {
    if (!isOn()) return;
    Queue& q = queue();
    uint64_t status = q.status.load(std::memory_order_acquire);
    const bool first = place.goFirst;
    place.goFirst = false;
    if (place.owner) {
        place.owner = false;
        if (status == place.status && phaseOf(status) == kKept) {
            const uint64_t mine = advance(status, kAcquiring);
            if (q.status.compare_exchange_strong(status, mine, std::memory_order_acq_rel)) {
                place.status = mine;
                place.owner = true;
                ++place.batch;
                return;
            }
        }
    }
    if (phaseOf(status) == kFree && q.waiting.load(std::memory_order_acquire) == 0 &&
        q.openUntil.load(std::memory_order_relaxed) == 0) {
        const uint64_t mine = advance(status, kAcquiring);
        if (q.status.compare_exchange_strong(status, mine, std::memory_order_acq_rel)) {
            if (q.runStart.load(std::memory_order_relaxed)) q.runStart.store(0, std::memory_order_relaxed);
            place.status = mine;
            place.owner = true;
            place.batch = 1;
            return;
        }
    }
    waitInLine(q, place, first);
}

void acquired(Place& place) {
    Queue& q = queue();
    if (place.owner) {
        // No one else changes an acquiring status.
        place.status = advance(place.status, kInCall);
        place.callStart = ticks();
        q.callStart.store(place.callStart, std::memory_order_relaxed);
        q.longAfter.store(place.longAfter, std::memory_order_relaxed);
        q.status.store(place.status, std::memory_order_release);
        return;
    }
    if (place.throughOpenQueue && ticksSince(place.status) >= ticksIn(kLongAcquisition) &&
        q.hostReleases.load(std::memory_order_relaxed) == place.releasesSeen)
        keepOpen(q);
}

void leave(Place& place) {
    if (!place.owner) {
        if (place.outside || place.throughOpenQueue) {
            queue().hostReleases.fetch_add(1, std::memory_order_relaxed);
            place.outside = place.throughOpenQueue = false;
        }
        return;
    }
    Queue& q = queue();
    if (q.openUntil.load(std::memory_order_relaxed) != 0) q.hostReleases.fetch_add(1, std::memory_order_relaxed);
    const bool keep = place.batch < kRunLength && q.waiting.load(std::memory_order_acquire) != 0;
    uint64_t expected = place.status;
    const uint64_t next = advance(expected, keep ? kKept : kFree);
    if (q.status.compare_exchange_strong(expected, next, std::memory_order_acq_rel)) {
        if (keep) {
            place.status = next;
            return;
        }
        place.owner = false;
        place.batch = 0;
    } else {
        // Taken over by a waiter while this call ran long: it ended outside the queue. The
        // thread's next call goes first in line: a thread whose calls wait gains nothing from the
        // queue, and would otherwise wait for the runs of every busy thread ahead of it.
        q.hostReleases.fetch_add(1, std::memory_order_relaxed);
        q.longCalls.fetch_sub(1, std::memory_order_relaxed);
        // Calls that ended soon after (a cold start, a collection) held the lock: taking them over
        // only sent the taker through the kernel. This thread's calls count as long later, until
        // one that is taken over runs far longer (it waited).
        const int64_t ran = ticksSince(place.callStart);
        const int64_t longAfter = place.longAfter ? static_cast<int64_t>(place.longAfter) : ticksIn(kLongCall);
        const uint64_t nextLongAfter =
            ran < 4 * longAfter ? static_cast<uint64_t>(std::min(2 * longAfter, ticksIn(kLongestCallThreshold))) : 0;
        clearCall(place);
        place.goFirst = true;
        place.longAfter = nextLongAfter;
    }
}

void resetAfterFork() {
    Queue& q = queue();
    q.status.store(advance(q.status.load(std::memory_order_relaxed), kFree), std::memory_order_relaxed);
    q.waiting.store(0, std::memory_order_relaxed);
    q.openUntil.store(0, std::memory_order_relaxed);
    q.longCalls.store(0, std::memory_order_relaxed);
    q.head.store(nullptr, std::memory_order_relaxed);
    q.tail = nullptr;
    q.lineLocked.store(false, std::memory_order_relaxed);
}

}  // namespace zy::runtime::lock_queue
