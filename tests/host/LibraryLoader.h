#pragma once
// Loading the library as a host does: dlopen, then every export resolved by name. Shared by the
// test harness, the fuzz targets and the micro-benchmark.
#include <dlfcn.h>

#include <string>

#include "ZYProtocol.h"

namespace zytest {

// The exports, resolved by name from the loaded library.
struct Exports {
#define ZY_EXPORT(name) decltype(&::name) name = nullptr;
#include "ExportList.h"
#undef ZY_EXPORT
};

// Opens the library at `path` (RTLD_NOW with `flags`) and resolves every export into `lib`.
// Returns the handle, null when the library did not open; `error` says what went wrong (the
// loader's text, or the first export not found) and is empty when every export resolved.
inline void* loadLibrary(const std::string& path, int flags, Exports& lib, std::string& error) {
    error.clear();
    void* handle = dlopen(path.c_str(), RTLD_NOW | flags);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : "the library did not open";
        return nullptr;
    }
#define ZY_EXPORT(name)                                                   \
    lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name)); \
    if (!lib.name && error.empty()) error = "missing export " #name;
#include "ExportList.h"
#undef ZY_EXPORT
    return handle;
}

}  // namespace zytest
