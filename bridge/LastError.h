#pragma once
// The last-error codes and the one way every layer reports a failure. The process-wide value
// itself belongs to the library interface, which installs the sink at load.

namespace zy {

enum LibError : int {
    LIBERR_NONE = 0,
    LIBERR_NOT_INITIALIZED = 1025,    // the library is not initialised
    LIBERR_BAD_PROTOCOL = 1026,       // the protocol name is not one of the supported names
    LIBERR_NOT_LOGGED_IN = 1027,      // the session is not logged in
    LIBERR_BAD_HANDLE = 1028,         // the handle is not in the registry of its kind
    LIBERR_BAD_PARAM_VERSION = 1029,  // the version of a login parameter block is not 1
    LIBERR_SCRIPT_FAILED = 2048,      // a script call raised, its answer did not convert, or failed
    LIBERR_BAD_URL = 2049,            // an HTTP object was asked for without a first text
};

using LastErrorSink = void (*)(int code);
void installLastErrorSink(LastErrorSink sink);
// Stores the code through the installed sink (nothing happens before one is installed).
void setLastError(int code);

}  // namespace zy
