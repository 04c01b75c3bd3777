#pragma once
#include <string>

namespace zy::platform {
// Appends ":" + folder to PATH. An unset or empty PATH becomes the folder alone, never an empty
// entry (which the shell would read as the current directory).
void appendToPathVariable(const std::string& folder);
// The value that appendToPathVariable would store for a current value (null when unset).
std::string pathWithFolder(const char* current, const std::string& folder);
}  // namespace zy::platform
