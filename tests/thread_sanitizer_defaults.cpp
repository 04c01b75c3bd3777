// Run-time defaults of ThreadSanitizer for the test programs of the thread-sanitized build: the
// first report fails the test. No suppressions are needed: the runtime, which is not built with
// the sanitizer, synchronises through pthread mutexes that the sanitizer sees.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
