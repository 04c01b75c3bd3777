#pragma once
// Raw blocks the library hands to the host (records, texts, listings). The allocation-failure
// tests build the library with ZY_FAULT_INJECTION: there a test decides which of the library's
// own allocations fail, and the script's code is marked so that its allocations are not counted.
#include <cstddef>
#include <cstdlib>

namespace zy::platform {

#ifdef ZY_FAULT_INJECTION
bool allocationShouldFail();
void enterForeignCode();
void leaveForeignCode();
void enterLibraryCode();
void leaveLibraryCode();
#else
constexpr bool allocationShouldFail() { return false; }
inline void enterForeignCode() {}
inline void leaveForeignCode() {}
inline void enterLibraryCode() {}
inline void leaveLibraryCode() {}
#endif

inline void* allocateBlock(size_t size) { return allocationShouldFail() ? nullptr : std::malloc(size); }
inline void* allocateZeroedBlock(size_t count, size_t size) {
    return allocationShouldFail() ? nullptr : std::calloc(count, size);
}

// While the script's code runs on this thread: what it allocates is not the library's own.
class ForeignCodeScope {
public:
    ForeignCodeScope() { enterForeignCode(); }
    ~ForeignCodeScope() { leaveForeignCode(); }
    ForeignCodeScope(const ForeignCodeScope&) = delete;
    ForeignCodeScope& operator=(const ForeignCodeScope&) = delete;
};
// The library's own code called back from the script ("notify").
class LibraryCodeScope {
public:
    LibraryCodeScope() { enterLibraryCode(); }
    ~LibraryCodeScope() { leaveLibraryCode(); }
    LibraryCodeScope(const LibraryCodeScope&) = delete;
    LibraryCodeScope& operator=(const LibraryCodeScope&) = delete;
};

}  // namespace zy::platform
