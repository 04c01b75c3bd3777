#include "ZYProtocol.h"

#include <type_traits>

// Each function-pointer type names its function's exact type.
#define ZY_EXPORT(name) \
    static_assert(std::is_same_v<name##_fn, decltype(&name)>, #name "_fn is not the type of " #name);
#include "ExportList.h"
#undef ZY_EXPORT
