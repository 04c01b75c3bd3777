// The functions a script module provides and the number of positional arguments the library
// passes each: the library's own table of the functions it calls (bridge/ScriptFunctions.h), and
// destorySingletone, which it calls at shut-down when the module has one.
#pragma once

namespace zycli {

struct ContractFunction {
    const char* name;
    int arguments;
    bool required;  // destorySingletone is called only when present
};

inline constexpr ContractFunction kScriptContract[] = {
#define SCRIPT_FUNCTION(id, name, arguments) {name, arguments, true},
#include "bridge/ScriptFunctions.h"
#undef SCRIPT_FUNCTION
    {"destorySingletone", 0, false},
};

}  // namespace zycli
