#pragma once
// The last-error codes. Lower layers return them in their outcomes; each export alone decides
// what it answers and stores the code (the process-wide value belongs to the library interface).

namespace zy {

// The codes of the public header, whose code table says what each means (ErrorCodes.h is written
// from it by the build).
enum LibError : int {
#define ZY_ERROR_CODE(name, value, meaning) name = value,
#include "ErrorCodes.h"
#undef ZY_ERROR_CODE
};

// A value and the code that goes with it (LIBERR_NONE: none).
template <typename T>
struct Outcome {
    T value{};
    LibError code = LIBERR_NONE;
};

}  // namespace zy
