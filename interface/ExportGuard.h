#pragma once
// No exception leaves an export: each body runs inside `guarded`, which turns any escape into the
// export's failure value and LIBERR_SCRIPT_FAILED.
#include <utility>

#include "bridge/LastError.h"
#include "interface/LastErrorHolder.h"
#include "interface/LibraryState.h"

namespace zy::interface {

template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        try {
            LastErrorHolder::instance().set(LIBERR_SCRIPT_FAILED);
        } catch (...) {
        }
        return failure;
    }
}

template <typename Body>
void guardedVoid(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        try {
            LastErrorHolder::instance().set(LIBERR_SCRIPT_FAILED);
        } catch (...) {
        }
    }
}

inline void clearLastError() { LastErrorHolder::instance().set(0); }

inline bool libraryInitialized() {
    LibraryState* state = LibraryState::instance();
    return state && state->isInitialized();
}

}  // namespace zy::interface
