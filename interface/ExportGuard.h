#pragma once
// The steps every export shares: no exception leaves an export (each body runs inside `guarded`,
// which turns any escape into the export's failure value and LIBERR_SCRIPT_FAILED; only the
// unwinding of a thread that ends passes), the last error, the initialised test and the handles.
// Lower layers return their codes; only the exports store them.
#include <cstdint>
#include <utility>

#include "bridge/LastError.h"
#include "bridge/ObjectRegistry.h"
#include "runtime/LibraryState.h"
#include "interface/LastErrorHolder.h"
#include "platform/ThreadExit.h"

namespace zy::interface {

inline void setLastError(int code) { LastErrorHolder::set(code); }
inline void clearLastError() { setLastError(LIBERR_NONE); }
// Stores the code of a lower layer's outcome, unless it has none.
inline void report(LibError code) {
    if (code != LIBERR_NONE) setLastError(code);
}
template <typename T>
T report(Outcome<T> outcome) {
    report(outcome.code);
    return std::move(outcome.value);
}

// Not noexcept: a thread that ends inside an export (the runtime ends one that asks for the
// interpreter while it finalises) unwinds through it to its start.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return failure;
    }
}

template <typename Body>
void guardedVoid(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const platform::ThreadExit&) {
        throw;
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
    }
}

// The initialised test: a read that never waits for start-up or shut-down.
inline bool libraryInitialized() { return runtime::LibraryState::isInitialized(); }

// Handles cross the interface as pointers that are never followed.
inline bridge::Handle handleOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
template <typename T>
T* pointerOf(bridge::Handle handle) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(handle));
}

}  // namespace zy::interface
