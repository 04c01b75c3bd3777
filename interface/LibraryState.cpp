/*
 * Starts and stops the single script environment while holding a named mutex, and owns a second
 * named mutex that it lends out. create has to run first, since instance answers null until then.
 * initialize and uninitialize keep environment_ and the host's active environment in step, and
 * open the call gate once both are null.
 */
#include "interface/LibraryState.h"

#include "host/CallGate.h"

namespace zy::interface {

namespace {
LibraryState* g_state = nullptr;
}

LibraryState::LibraryState()
    : stateMutex_(std::make_unique<platform::NamedMutex>("ZY_4F3E05A9_F241_467d_8E48_91CBCD471100")),
      readWriteMutex_(std::make_unique<platform::NamedMutex>("ZYReadWriteLock_korbf")) {}

LibraryState* LibraryState::instance() { return g_state; }

void LibraryState::create() {
    if (!g_state) g_state = new LibraryState();
}

void LibraryState::destroy() {
    // environment_ is a raw pointer, so this frees the mutexes but not a running environment.
    delete g_state;
    g_state = nullptr;
}

host::ZYPythonEnviroment* LibraryState::environment() { return g_state ? g_state->environment_ : nullptr; }

bool LibraryState::isInitialized() {
    platform::NamedMutexLock lock(stateMutex_.get());
    return environment_ != nullptr;
}

int LibraryState::initialize() {
    platform::NamedMutexLock lock(stateMutex_.get());
    if (environment_) return 2;
    auto environment = std::make_unique<host::ZYPythonEnviroment>();
    // Published before the start: start-up takes the interpreter through the active environment.
    environment_ = environment.get();
    host::setActiveEnvironment(environment_);
    if (environment->initializePython()) {
        // From here environment_ alone holds the object, until uninitialize wraps it again.
        environment.release();
        return 0;
    }
    // Both pointers end up null, so a later initialize can try again.
    environment->unIntializePyton();
    host::setActiveEnvironment(nullptr);
    environment_ = nullptr;
    environment.reset();
    host::openCallGate();
    return 1;
}

void LibraryState::uninitialize() {
    platform::NamedMutexLock lock(stateMutex_.get());
    if (!environment_) return;
    std::unique_ptr<host::ZYPythonEnviroment> environment(environment_);
    environment->unIntializePyton();
    host::setActiveEnvironment(nullptr);
    environment_ = nullptr;
    environment.reset();
    // Threads that come now find no environment.
    host::openCallGate();
}

}  // namespace zy::interface
