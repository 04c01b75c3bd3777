#pragma once
// A queue of the library's own in front of the interpreter lock, for host threads.
//
// Handing the interpreter lock from one thread to another goes through the kernel and costs
// microseconds; with many host threads calling a script that answers quickly, the lock changes
// owner on nearly every call and the calls of all threads together fall far below those of one.
// The queue lets one host thread at a time (its owner) go to the lock, hands it on in arrival
// order, and lets the owner keep it for a run of calls while it comes back quickly, so that the
// lock itself is taken without a wait. It never serialises what the lock does not:
//   - a call counts as long once it has run 10 us since it got the lock (a script that sleeps or
//     waits for I/O has given the lock up): the next waiter takes the queue over and the long
//     call ends outside it; a thread whose calls taken over ended soon after (they held the lock)
//     has its calls count as long later, up to 160 us, until one taken over runs far longer;
//   - when the owner has waited 200 us for the lock and no call of the host's gave it back
//     meanwhile (a thread of the script holds it), the queue opens for 100 ms: waiters and new
//     callers go to the lock as without the queue, where they get it in turn each time the script
//     thread gives it up; a call kept waiting there long by the script keeps it open;
//   - when the owner has waited 200 us for the lock while calls of the host's gave it back or ran
//     long, the first waiter joins them at the lock;
//   - no wait in the queue lasts more than 2 ms; a waiter that reaches it goes to the lock;
//   - a thread whose last call ran long goes first in line with its next: its calls wait, and
//     would otherwise wait as long again behind the runs of the busy threads.
// Only the first waiter spins; the others sleep until they come to the front.
//
// Nested acquisitions and threads that hold the lock already never join the queue. The queue is
// on unless ZYPROTOCOL_HOST_GATE is "0" when the library is loaded (the setting keeps the name
// hosts know it by).
#include <cstdint>

namespace zy::runtime::lock_queue {

// One thread's standing in the queue; lives with the thread's other per-thread records.
struct Place {
    uint64_t status = 0;  // the queue's status as this thread last wrote it, while it owns it;
                          // through an open queue: when this call arrived, in processor ticks
    uint32_t batch = 0;   // calls in the owner's current run
    bool owner = false;
    uint64_t callStart = 0;        // while it owns the queue: when its call got the lock, in ticks
    uint64_t longAfter = 0;        // ticks after which this thread's calls count as long; 0: 10 us
    uint32_t releasesSeen = 0;     // through an open queue: the host's releases when it arrived
    bool outside = false;          // this call went to the lock after a long wait in the queue
    bool throughOpenQueue = false;  // this call went to the lock while the queue was open
    bool goFirst = false;          // the thread's last call ran long: its next goes first in line
};

bool enabled();
// Waiters in line now, for diagnostics.
unsigned waitingCount();

// Before the thread takes the interpreter lock for its outermost acquisition; may wait.
void enter(Place& place);
// Right after the lock is taken.
void acquired(Place& place);
// Right after the lock is given back.
void leave(Place& place);

// In a child after fork: only the forking thread is left.
void resetAfterFork();

}  // namespace zy::runtime::lock_queue
