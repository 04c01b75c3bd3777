#pragma once
// What a script did wrong, written to the debug sink: the exception's type, message and
// traceback. Argument values are never written (they carry passwords).
namespace zy::runtime {

// Consumes the runtime's error indicator; with the sink open, writes "<context>: " and each line
// of the formatted exception. The interpreter must be held.
void writeScriptError(const char* context);

}  // namespace zy::runtime
