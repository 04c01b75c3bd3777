#pragma once
// Script calls in flight, and shut-down's exclusive access to the runtime. Every outermost
// acquisition passes the gate before it even looks the environment up, so an environment that
// shut-down is about to delete is never reached by a thread that came too late.
namespace zy::host {

// Counts an outermost acquisition; false (nothing counted) while the gate is closed to this
// thread.
bool enterCallGate();
void leaveCallGate();

// Refuses every other thread and waits until the acquisitions in flight have ended.
void closeCallGate();
bool callGateClosedByThisThread();
void openCallGate();

}  // namespace zy::host
