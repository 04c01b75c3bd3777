// Run-time defaults of the sanitizers for the test programs of the sanitized build.

// The runtime is built without frame pointers: the slow unwinder follows its frames, so that an
// allocation made through it still shows the frames of ours that asked for it.
extern "C" const char* __asan_default_options() {
#ifdef ZY_TEST_ALLOCATOR
    // The library built for the allocation-failure tests has an operator new of its own, on
    // malloc and free; memory it hands to the C++ runtime's code is released there with delete.
    return "detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0:alloc_dealloc_mismatch=0";
#else
    return "detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0";
#endif
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Leak suppressions for foreign code only: the runtime's objects live on the malloc heap
// (PYTHONMALLOC=malloc), so what the runtime keeps at exit is reachable and shows as no leak,
// while anything of ours, or allocated through the runtime for us and never given back, is
// reported. The ssh library's cryptography (its C-call backend, its compiled bindings and the
// crypto library under them) keeps tables in blocks that nothing the sanitizer scans points to;
// they are made at its import and at its first use, once.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_cffi_backend\nleak:cryptography/hazmat/bindings\nleak:libcrypto.so\n";
}
