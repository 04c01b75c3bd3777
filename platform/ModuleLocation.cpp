#include "platform/ModuleLocation.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <mutex>
#include <stdlib.h>
#include <unistd.h>

#include "platform/Resources.h"

namespace zy::platform {

namespace {
// Built on first use: the load-time constructor that records the file may run before this
// file's own static initialisers. Never destroyed: a thread that stops the library while the
// process exits still reads it after the exit handlers ran.
struct Location {
    std::mutex mutex;
    std::string file;
};
Location& location() {
    static auto* instance = new Location();
    return *instance;
}

std::string absolute(const char* path) {
    if (!path || !*path) return {};
    if (char* resolved = realpath(path, nullptr)) {
        std::string out(resolved);
        free(resolved);
        return out;
    }
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}
}  // namespace

void recordLibraryFile(const void* symbolInLibrary) {
    Dl_info info{};
    link_map* map = nullptr;
    std::string file;
    if (dladdr1(symbolInLibrary, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0) {
        // The loader names the main program by its argv[0], which may be a bare name found on
        // PATH or relative to another directory; the kernel knows the real file.
        if (map && map->l_name && map->l_name[0] == '\0')
            file = absolute("/proc/self/exe");
        else
            file = absolute(info.dli_fname);
    }
    Location& l = location();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.file = file;
}

void setLibraryFile(const std::string& absolutePath) {
    Location& l = location();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.file = absolutePath;
}

std::string libraryFile() {
    Location& l = location();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.file;
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string libraryFolder() { return folderOf(libraryFile()); }

std::string scriptPath() { return libraryFolder() + "/" + kScriptModuleName + ".py"; }

std::string archivePath() { return libraryFolder() + "/" + kArchiveName; }

}  // namespace zy::platform
