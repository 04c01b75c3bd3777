/*
 * Works out the new PATH text separately from storing it, so the environment is written only when
 * the folder is really to be added.
 */
#include "platform/PathVariable.h"

#include <stdlib.h>

namespace zy::platform {

namespace {
bool holdsEntry(const std::string& path, const std::string& folder) {
    for (size_t start = 0;;) {
        const size_t end = path.find(':', start);
        // Compares whole entries, so "/opt/ab" does not count as "/opt/a". The last entry has no
        // colon after it and runs to the end.
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, folder) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}
}  // namespace

std::optional<std::string> pathWithFolder(const char* current, const std::string& folder) {
    if (folder.find(':') != std::string::npos) return std::nullopt;
    if (!current || !*current) return folder;
    const std::string path(current);
    if (holdsEntry(path, folder)) return std::nullopt;
    return path + ":" + folder;
}

PathChange addToPathVariable(const std::string& folder) {
    // Tested here as well because pathWithFolder answers nothing for both a colon and a duplicate.
    if (folder.find(':') != std::string::npos) return PathChange::Refused;
    const std::optional<std::string> value = pathWithFolder(getenv("PATH"), folder);
    if (!value) return PathChange::AlreadyPresent;
    setenv("PATH", value->c_str(), 1);
    return PathChange::Added;
}

}  // namespace zy::platform
