// The ftp/sftp file commands and directory listings.
#include <cstdlib>
#include <cstring>

#include "platform/Memory.h"
#include "filetransfer/DirectoryListing.h"
#include "filetransfer/FileCommands.h"
#include "interface/ExportGuard.h"
#include "interface/Records.h"
#include "interface/ZYProtocol.h"

using namespace zy::interface;
using zy::filetransfer::FileCommand;
using zy::session::SessionRef;

namespace {

// The chain in front of every file command: clear, look the handle up (the texts are read from
// the host's memory during the call). No initialised test: without a runtime no session is
// registered, so the lookup refuses.
CmdResult* textCommand(FileCommand command, ProtocolSession* handle, const char* text1 = nullptr,
                       const char* text2 = nullptr) {
    // The result type is spelled out because the body returns both nullptr and a record. An
    // exception from the lookup, the command or the making of the record ends as null with
    // LIBERR_SCRIPT_FAILED.
    return guarded<CmdResult*>(nullptr, [&]() -> CmdResult* {
        clearLastError();
        SessionRef session = lookUpSession(handle);
        if (!session) return nullptr;
        // report stores the outcome's code, if it has one, and passes the text on; makeCmdResult
        // turns it into the record that the host later gives to DelelteCmdResult.
        return makeCmdResult(report(zy::filetransfer::runTextCommand(command, *session, {text1, text2})));
    });
}

bool yesNoCommand(FileCommand command, ProtocolSession* handle, const char* text1, const char* text2 = nullptr) {
    // false is the answer for a no, for an unknown handle and for an exception alike. The last
    // error, cleared at the start of the call, is what tells them apart.
    return guarded(false, [&] {
        clearLastError();
        SessionRef session = lookUpSession(handle);
        if (!session) return false;
        return report(zy::filetransfer::runYesNoCommand(command, *session, {text1, text2}));
    });
}

// Copies a text into a block of its own with a closing zero byte: "abc" takes 4 bytes and sets
// length to 3. An absent text gives null and an empty text gives a block of 1 byte, both with
// length 0, so only the pointer separates them.
char* blockOf(const std::optional<std::string>& text, int& length) {
    length = 0;
    if (!text) return nullptr;
    auto* block = static_cast<char*>(zy::platform::allocateZeroedBlock(text->size() + 1, 1));
    // Thrown rather than returned, since null already means an absent text. recordOf catches it.
    if (!block) throw std::bad_alloc();
    std::memcpy(block, text->data(), text->size());
    length = static_cast<int>(text->size());
    return block;
}

// Frees one record with its four texts. It also takes a half-filled record, because free ignores
// null and unset pointers are still zero. It does not follow next, so the rest of a list stays
// allocated.
void releaseRecord(FileObject* record) {
    std::free(record->text0);
    std::free(record->text1);
    std::free(record->text4);
    std::free(record->text5);
    std::memset(record, 0, sizeof *record);
    std::free(record);
}

// One record; null when memory runs out (nothing of it is left behind).
FileObject* recordOf(const zy::filetransfer::ListingEntry& entry) {
    // The zeroing matters twice: next is null, which ends the list at this record, and texts not
    // yet set are null for releaseRecord.
    auto* record = static_cast<FileObject*>(zy::platform::allocateZeroedBlock(1, sizeof(FileObject)));
    if (!record) return nullptr;
    try {
        record->text0 = blockOf(entry.text0, record->text0Length);
        record->text1 = blockOf(entry.text1, record->text1Length);
        record->text4 = blockOf(entry.text4, record->text4Length);
        record->text5 = blockOf(entry.text5, record->text5Length);
    } catch (...) {
        // Caught here and not left to guarded, so that List can keep the records it has already
        // linked.
        releaseRecord(record);
        return nullptr;
    }
    record->number2 = entry.number2;
    record->number3 = entry.number3;
    record->number6 = entry.number6;
    record->real7 = entry.real7;
    record->real8 = entry.real8;
    record->real9 = entry.real9;
    return record;
}

}  // namespace

extern "C" {

// These exports differ only in the FileCommand and in how many texts they pass; a text not passed
// reaches the command as nullptr.
ZY_API CmdResult* Ascii(ProtocolSession* handle) { return textCommand(FileCommand::Ascii, handle); }
ZY_API CmdResult* Binary(ProtocolSession* handle) { return textCommand(FileCommand::Binary, handle); }
ZY_API CmdResult* Pwd(ProtocolSession* handle) { return textCommand(FileCommand::Pwd, handle); }
ZY_API CmdResult* GetDefaultOutputDir(ProtocolSession* handle) { return textCommand(FileCommand::GetDefaultOutputDir, handle); }
ZY_API CmdResult* System(ProtocolSession* handle) { return textCommand(FileCommand::System, handle); }
ZY_API CmdResult* Cd(ProtocolSession* handle, const char* path) { return textCommand(FileCommand::Cd, handle, path); }
ZY_API CmdResult* Dir(ProtocolSession* handle, const char* path) { return textCommand(FileCommand::Dir, handle, path); }
ZY_API CmdResult* Ls(ProtocolSession* handle, const char* path) { return textCommand(FileCommand::Ls, handle, path); }
ZY_API CmdResult* Mkdir(ProtocolSession* handle, const char* path) { return textCommand(FileCommand::Mkdir, handle, path); }
ZY_API CmdResult* Help(ProtocolSession* handle, const char* text) { return textCommand(FileCommand::Help, handle, text); }
ZY_API CmdResult* RemoteHelp(ProtocolSession* handle, const char* text) { return textCommand(FileCommand::RemoteHelp, handle, text); }
// The commands from here to Rename answer with a bool and leave the host nothing to free.
ZY_API bool Delete(ProtocolSession* handle, const char* path) { return yesNoCommand(FileCommand::Delete, handle, path); }
ZY_API bool RmDir(ProtocolSession* handle, const char* path) { return yesNoCommand(FileCommand::RmDir, handle, path); }
ZY_API bool IsPathExist(ProtocolSession* handle, const char* path) { return yesNoCommand(FileCommand::IsPathExist, handle, path); }
ZY_API bool Get(ProtocolSession* handle, const char* path1, const char* path2) { return yesNoCommand(FileCommand::Get, handle, path1, path2); }
ZY_API bool Put(ProtocolSession* handle, const char* path1, const char* path2) { return yesNoCommand(FileCommand::Put, handle, path1, path2); }
ZY_API bool Rename(ProtocolSession* handle, const char* path1, const char* path2) { return yesNoCommand(FileCommand::Rename, handle, path1, path2); }

ZY_API CmdResult* SendCmd4ftpsftp(ProtocolSession* handle, const char* command) {
    // The one file command with the initialised test, after the copy.
    return guarded<CmdResult*>(nullptr, [&]() -> CmdResult* {
        clearLastError();
        // With this test a library that is not running answers LIBERR_NOT_INITIALIZED, where the
        // other file commands answer LIBERR_BAD_HANDLE from the lookup.
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        SessionRef session = lookUpSession(handle);
        if (!session) return nullptr;
        return makeCmdResult(report(zy::filetransfer::runTextCommand(FileCommand::SendCmd4ftpsftp, *session, {command, nullptr})));
    });
}

ZY_API FileObject* List(ProtocolSession* handle, const char* path) {
    return guarded<FileObject*>(nullptr, [&]() -> FileObject* {
        clearLastError();
        SessionRef session = lookUpSession(handle);
        if (!session) return nullptr;
        // A listing without entries also ends in a null head, so the host needs the last error to
        // tell an empty directory from a failure.
        const auto entries = report(zy::filetransfer::listDirectory(*session, path));
        FileObject* head = nullptr;
        // link is the address of the pointer to fill next: first head, then the next field of the
        // record just added. For entries a and b this sets head to a, then a's next to b, which
        // keeps the listing's order without a special case for the first record.
        FileObject** link = &head;
        for (const auto& entry : entries) {
            FileObject* record = recordOf(entry);
            if (!record) {
                // Out of memory: the records made so far are the answer.
                setLastError(zy::LIBERR_SCRIPT_FAILED);
                // The last linked record still has a null next, so the shortened list is well
                // formed; only the last error shows that it is incomplete.
                break;
            }
            *link = record;
            link = &record->next;
        }
        return head;
    });
}

// Releases a single record, so the host must read next before it passes a record in. Null is
// accepted and merely clears the last error.
ZY_API void DeleteFileObject(FileObject* fileObject) {
    guardedVoid([&] {
        clearLastError();
        if (fileObject) releaseRecord(fileObject);
    });
}

}  // extern "C"
