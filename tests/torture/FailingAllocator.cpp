// Linked into the library built for the allocation-failure tests: the library's own allocations
// (its operator new, its raw blocks, and the runtime's allocations it makes outside the script's
// code) are counted on the thread that armed the counter, and the n-th fails - once, or that one
// and every later one.
#include <Python.h>

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/ScriptLock.h"
#include "platform/Memory.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::thread::id> g_thread{};
long g_seen = 0;        // allocations counted since arming (on the armed thread only)
long g_failAt = 0;      // the one that fails
bool g_keepFailing = false;
bool g_failed = false;  // whether the one that fails has come

thread_local int t_foreignDepth = 0;  // inside the script's code
thread_local int t_libraryDepth = 0;  // the library's code called back from the script

bool countedHere() {
    return g_armed.load(std::memory_order_acquire) && g_thread.load() == std::this_thread::get_id();
}

bool failNow() {
    ++g_seen;
    if (g_failed && g_keepFailing) return true;
    if (g_seen == g_failAt) {
        g_failed = true;
        // ZY_TORTURE_TRACE: where the failing allocation was asked for.
        if (getenv("ZY_TORTURE_TRACE")) {
            void* frames[32];
            const int count = backtrace(frames, 32);
            backtrace_symbols_fd(frames, count, STDERR_FILENO);
        }
        return true;
    }
    return false;
}

bool libraryCode() { return t_foreignDepth == 0 || t_libraryDepth > 0; }

// The runtime's allocators, wrapped: only what the library asks for outside the script's code.
PyMemAllocatorEx g_original[3];
bool g_hooked = false;  // on the tests' thread only

bool failPython() { return countedHere() && zy::runtime::insideScriptLock() && libraryCode() && failNow(); }

template <int Domain>
void* hookMalloc(void*, size_t size) {
    return failPython() ? nullptr : g_original[Domain].malloc(g_original[Domain].ctx, size);
}
template <int Domain>
void* hookCalloc(void*, size_t count, size_t size) {
    return failPython() ? nullptr : g_original[Domain].calloc(g_original[Domain].ctx, count, size);
}
template <int Domain>
void* hookRealloc(void*, void* block, size_t size) {
    return failPython() ? nullptr : g_original[Domain].realloc(g_original[Domain].ctx, block, size);
}
template <int Domain>
void hookFree(void*, void* block) {
    g_original[Domain].free(g_original[Domain].ctx, block);
}
template <int Domain>
void hook(PyMemAllocatorDomain domain) {
    PyMem_GetAllocator(domain, &g_original[Domain]);
    PyMemAllocatorEx wrapped{nullptr, &hookMalloc<Domain>, &hookCalloc<Domain>, &hookRealloc<Domain>, &hookFree<Domain>};
    PyMem_SetAllocator(domain, &wrapped);
}

}  // namespace

namespace zy::platform {

bool allocationShouldFail() { return countedHere() && libraryCode() && failNow(); }
void enterForeignCode() { ++t_foreignDepth; }
void leaveForeignCode() { --t_foreignDepth; }
void enterLibraryCode() { ++t_libraryDepth; }
void leaveLibraryCode() { --t_libraryDepth; }

}  // namespace zy::platform

// The library's operator new: counted like the raw blocks.
void* operator new(std::size_t size) {
    if (zy::platform::allocationShouldFail()) throw std::bad_alloc();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (zy::platform::allocationShouldFail()) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

// The tests' controls.
extern "C" __attribute__((visibility("default"))) void zyTortureArm(long failAt, int keepFailing) {
    // The runtime's allocators are wrapped once, with the interpreter held (another thread may be
    // allocating through them).
    if (!g_hooked && Py_IsInitialized()) {
        PyGILState_STATE state = PyGILState_Ensure();
        hook<0>(PYMEM_DOMAIN_RAW);
        hook<1>(PYMEM_DOMAIN_MEM);
        hook<2>(PYMEM_DOMAIN_OBJ);
        PyGILState_Release(state);
        g_hooked = true;
    }
    g_seen = 0;
    g_failAt = failAt;
    g_keepFailing = keepFailing != 0;
    g_failed = false;
    g_thread.store(std::this_thread::get_id());
    g_armed.store(true, std::memory_order_release);
}

// Stops counting; answers how many allocations were counted (fewer than the one that was to fail:
// the operation completed without reaching it).
extern "C" __attribute__((visibility("default"))) long zyTortureDisarm() {
    g_armed.store(false, std::memory_order_release);
    return g_seen;
}
