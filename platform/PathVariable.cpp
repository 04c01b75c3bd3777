#include "platform/PathVariable.h"

#include <stdlib.h>

namespace zy::platform {

std::string pathWithFolder(const char* current, const std::string& folder) {
    if (!current || !*current) return folder;
    return std::string(current) + ":" + folder;
}

void appendToPathVariable(const std::string& folder) {
    const std::string value = pathWithFolder(getenv("PATH"), folder);
    setenv("PATH", value.c_str(), 1);
}

}  // namespace zy::platform
