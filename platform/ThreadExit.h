#pragma once
// A thread ended by pthread_exit or cancellation unwinds with abi::__forced_unwind; the runtime
// ends a thread that asks for the interpreter while it finalises that way. Every catch-all that
// such a thread can pass through lets it go on (catch it first and rethrow): a catch-all that
// swallows it aborts the process ("FATAL: exception not rethrown"). The same holds for noexcept,
// which ends the process when it meets one.
#include <cxxabi.h>

namespace zy::platform {

using ThreadExit = abi::__forced_unwind;

}  // namespace zy::platform
