#pragma once
#include <optional>
#include <string>

namespace zy::platform {

enum class PathChange {
    Added,           // the folder is now the last entry
    AlreadyPresent,  // PATH holds the folder already: left as it was
    Refused,         // the folder name holds ":" and cannot be one entry: left as it was
};

// Adds the folder as the last entry of PATH unless it is one already. An unset or empty PATH
// becomes the folder alone, never an empty entry (which would mean the current directory).
PathChange addToPathVariable(const std::string& folder);
// The value addToPathVariable would store for a current value (null when unset); nothing when
// PATH is to be left alone.
std::optional<std::string> pathWithFolder(const char* current, const std::string& folder);

}  // namespace zy::platform
