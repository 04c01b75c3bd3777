#include "runtime/RuntimeLinkage.h"

#include <Python.h>
#include <dlfcn.h>

namespace zy::runtime {

void promoteRuntimeSymbols() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Py_IsInitialized), &info) == 0 || !info.dli_fname || !*info.dli_fname) return;
    // When the runtime lives in the host program (a Python host) its symbols are global already
    // and this is a harmless no-op. The handle is kept for good: the runtime must stay loaded.
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

}  // namespace zy::runtime
