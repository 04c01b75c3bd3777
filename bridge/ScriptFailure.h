#pragma once
#include <exception>

namespace zy::bridge {

// A script call raised, its answer did not convert, or a value could not be built. Thrown by the
// call helpers and builders; every operation that calls the script catches it.
struct ScriptFailure : std::exception {
    const char* what() const noexcept override { return "script failure"; }
};

}  // namespace zy::bridge
