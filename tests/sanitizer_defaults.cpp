// Run-time defaults of the sanitizers for the test programs of the sanitized build.

extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0:strict_string_checks=1"; }

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Only what the embedded runtime itself keeps at exit. Its frames have no frame pointers, so a
// stack that reaches into it ends there; an allocation of ours shows our own frames instead.
extern "C" const char* __lsan_default_suppressions() {
    return
        // Finalisation leaves interned strings, type caches and module state of the runtime.
        "leak:libpython3\n"
        // The standard extension modules (ssl, ctypes, hashlib, ...) keep their state for good.
        "leak:lib-dynload\n";
}
