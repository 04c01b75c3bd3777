#pragma once
namespace zy::runtime {
// A host that loads the library with RTLD_LOCAL hides the runtime's symbols from the runtime's
// own extension modules (json, ctypes, ssl ...). Re-opening the runtime library with RTLD_GLOBAL
// makes them visible whatever way the host loaded us. Called once at load.
void promoteRuntimeSymbols();
}  // namespace zy::runtime
