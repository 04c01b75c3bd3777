#include "interface/Records.h"

#include <cstdlib>
#include <new>

#include "interface/ExportGuard.h"

namespace zy::interface {

CmdResult* makeCmdResult(bridge::OwnedText text) {
    auto* record = static_cast<CmdResult*>(std::calloc(1, sizeof(CmdResult)));
    if (!record) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return nullptr;
    }
    record->length = text.length();
    record->text = text.release();
    return record;
}

CmdResult* makeCmdResult(std::optional<bridge::OwnedText> text) {
    return text ? makeCmdResult(std::move(*text)) : nullptr;
}

session::SessionRef lookUpSession(const ProtocolSession* handle) {
    session::SessionRef session = session::findSession(handleOf(handle));
    if (!session) setLastError(LIBERR_BAD_HANDLE);
    return session;
}

}  // namespace zy::interface

extern "C" ZY_API void DelelteCmdResult(CmdResult* cmdResult) {
    zy::interface::clearLastError();
    if (!cmdResult) return;
    std::free(cmdResult->text);
    cmdResult->text = nullptr;
    cmdResult->length = 0;
    std::free(cmdResult);
}
