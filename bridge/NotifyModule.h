#pragma once
// The script-visible module ZYProtocol and its one function "notify"(session, kind, text),
// through which the script pushes received text into a session's buffer.
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace zy::bridge {

// Hands an accepted notification to the sessions. `session` is the identity the script got at
// observer registration; `text` has `length` bytes and no zero byte. Installed by the sessions.
using NotifyHandler = void (*)(uint64_t session, int kind, const char* text, size_t length);
void setNotifyHandler(NotifyHandler handler);

// Registers the module in sys.modules when the calling thread holds the interpreter.
void registerModuleIfHolding();

}  // namespace zy::bridge

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_ZYProtocol(void);
