#pragma once
// The last-error codes. Lower layers return them in their outcomes; each export alone decides
// what it answers and stores the code (the process-wide value belongs to the library interface).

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

// A value and the code that goes with it (LIBERR_NONE: none).
template <typename T>
struct Outcome {
    T value{};
    LibError code = LIBERR_NONE;
};

}  // namespace zy
