#include "filetransfer/DirectoryListing.h"

#include <cstring>

#include "bridge/LastError.h"
#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "filetransfer/FileCommands.h"
#include "host/ScriptLock.h"

namespace zy::filetransfer {

using bridge::ScriptFailure;
using bridge::ScriptFunction;
using host::PyRef;

namespace {

std::optional<std::string> present(std::string text) {
    const size_t n = std::strlen(text.c_str());  // the bytes before the first zero byte
    if (text.empty()) return std::nullopt;
    text.resize(n);
    return text;
}

// Fills an entry from the element list, taking the elements from its end; false rejects it.
bool fill(PyObject* elements, ListingEntry& entry) {
    if (PyList_GET_SIZE(elements) != 10) return false;
    // Each reader that fails sets LIBERR_SCRIPT_FAILED and leaves its member at zero.
    bridge::readFloat(elements, entry.real9);
    bridge::readFloat(elements, entry.real8);
    bridge::readFloat(elements, entry.real7);
    bridge::readInt(elements, entry.number6);
    std::string text5, text4, text1, text0;
    bridge::readBytes(elements, text5);
    bridge::readText(elements, text4);
    bridge::readInt(elements, entry.number3);
    bridge::readInt(elements, entry.number2);
    bridge::readText(elements, text1);
    bridge::readText(elements, text0);
    entry.text5 = present(std::move(text5));
    entry.text4 = present(std::move(text4));
    entry.text1 = present(std::move(text1));
    entry.text0 = present(std::move(text0));
    return true;
}

}  // namespace

std::vector<ListingEntry> ListDirectory(ProtocolSession& session, const std::string& path) {
    std::vector<ListingEntry> entries;
    if (!SessionAccepts(session, false)) return entries;
    try {
        host::ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef S = session.SessionArgument();
        PyRef pathValue = bridge::bytesValue(path);
        PyRef O = bridge::newList();
        if (bridge::callScript(ScriptFunction::List, {S.get(), pathValue.get(), O.get()}) != 0) return entries;
        const int n = bridge::scriptLength(O.get());
        // Taken from the end and put in front: the result keeps the script's order.
        std::vector<ListingEntry> reversed;
        for (int i = 0; i < n; ++i) {
            PyRef elements = bridge::newList();  // an entry that is not a list reads as empty
            bridge::readList(O.get(), elements);
            ListingEntry entry;
            if (fill(elements.get(), entry)) reversed.push_back(std::move(entry));
        }
        entries.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
        return entries;
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return {};
    }
}

}  // namespace zy::filetransfer
