#pragma once
// Where the library's own file lies, and the files found beside it.
#include <string>

namespace zy::platform {

// Records the absolute path of the shared object that holds `symbolInLibrary`. Called once at
// load, before the host can change the current directory.
void recordLibraryFile(const void* symbolInLibrary);
// Sets the library file directly (tests that run the script host without the library file).
void setLibraryFile(const std::string& absolutePath);

std::string libraryFile();    // absolute path of the library file
std::string libraryFolder();  // libraryFile() before its last "/" (the whole text without one)
std::string scriptPath();     // folder + "/" + script module name + ".py"
std::string archivePath();    // folder + "/zy.dat"

// The folder part of a path: before the last "/", or the whole text without one.
std::string folderOf(const std::string& path);

}  // namespace zy::platform
