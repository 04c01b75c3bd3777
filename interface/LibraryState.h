#pragma once
#include <memory>

#include "host/ZYPythonEnviroment.h"
#include "platform/NamedMutex.h"

namespace zy::interface {

// Whether the library is initialised (its one script environment exists), and the process-wide
// mutexes. Created at load, freed at unload.
class LibraryState {
public:
    static LibraryState* instance();
    static void create();
    static void destroy();  // leaves a running environment running

    // 0 started, 1 failed, 2 already initialised.
    int initialize();
    void uninitialize();
    bool isInitialized();
    // Without the lock; null when there is no state.
    static host::ZYPythonEnviroment* environment();

    platform::NamedMutex* stateMutex() { return stateMutex_.get(); }
    platform::NamedMutex* readWriteMutex() { return readWriteMutex_.get(); }

private:
    LibraryState();
    std::unique_ptr<platform::NamedMutex> stateMutex_;
    std::unique_ptr<platform::NamedMutex> readWriteMutex_;
    host::ZYPythonEnviroment* environment_ = nullptr;
};

}  // namespace zy::interface
