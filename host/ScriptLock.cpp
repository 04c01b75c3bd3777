#include "host/ScriptLock.h"

namespace zy::host {

ScriptLock::ScriptLock() : ScriptLock(activeEnvironment()) {}

ScriptLock::ScriptLock(ZYPythonEnviroment* environment) : environment_(environment) {
    if (environment_ && !environment_->enterInterpreter()) environment_ = nullptr;
}

ScriptLock::~ScriptLock() {
    if (environment_) environment_->leaveInterpreter();
}

}  // namespace zy::host
