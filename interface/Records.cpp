/*
 * Makes the CmdResult records for the host, frees them, and finds the session behind a handle. A
 * record and its text share one allocation: the text's block keeps kRecordRoom bytes free at its
 * front, and makeCmdResult constructs the record there.
 */
#include "interface/Records.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "interface/ExportGuard.h"

namespace zy::interface {

static_assert(sizeof(CmdResult) <= bridge::OwnedText::kRecordRoom && alignof(CmdResult) <= alignof(std::max_align_t),
              "the record must fit the room its text keeps for it");

namespace {
// A record whose text lies in the same allocation, right after the record room.
bool textInsideRecord(const CmdResult* record) {
    return record->text == reinterpret_cast<const char*>(record) + bridge::OwnedText::kRecordRoom;
}
}  // namespace

CmdResult* makeCmdResult(bridge::OwnedText text) {
    // Read before release(), which gives the block away.
    const int length = text.length();
    auto* record = new (text.release()) CmdResult;
    record->text = reinterpret_cast<char*>(record) + bridge::OwnedText::kRecordRoom;
    record->length = length;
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
    // A text inside the record's own allocation goes with the final free; freeing it separately
    // would pass free a pointer it never handed out. A text elsewhere is a block of its own.
    if (!zy::interface::textInsideRecord(cmdResult)) std::free(cmdResult->text);
    cmdResult->text = nullptr;
    cmdResult->length = 0;
    std::free(cmdResult);
}
