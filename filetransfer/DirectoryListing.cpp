#include "filetransfer/DirectoryListing.h"

#include <cstring>

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "filetransfer/FileCommands.h"

namespace zy::filetransfer {

using bridge::ScriptFunction;
using runtime::PyRef;

namespace {

std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;  // every byte: the record carries the length
}

// Fills an entry from its ten elements, leaving the script's list as it is; false rejects it.
// A member whose element does not convert stays zero and costs LIBERR_SCRIPT_FAILED.
bool fill(PyObject* elementList, ListingEntry& entry, LibError& code) {
    if (PyList_GET_SIZE(elementList) != 10) return false;
    // A copy of the references: a conversion that runs script code cannot pull an element away.
    PyRef elements = PyRef::steal(PyList_AsTuple(elementList));
    if (!elements) throw bridge::ScriptFailure();
    auto at = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(elements.get(), i); };
    auto check = [&](bool converted) {
        if (!converted) code = LIBERR_SCRIPT_FAILED;
    };
    std::string text0, text1, text4, text5;
    check(bridge::convertText(at(0), text0));
    check(bridge::convertText(at(1), text1));
    check(bridge::convertInt(at(2), entry.number2));
    check(bridge::convertInt(at(3), entry.number3));
    check(bridge::convertText(at(4), text4));
    check(bridge::convertBytes(at(5), text5));
    check(bridge::convertInt(at(6), entry.number6));
    check(bridge::convertFloat(at(7), entry.real7));
    check(bridge::convertFloat(at(8), entry.real8));
    check(bridge::convertFloat(at(9), entry.real9));
    entry.text0 = present(std::move(text0));
    entry.text1 = present(std::move(text1));
    entry.text4 = present(std::move(text4));
    entry.text5 = present(std::move(text5));
    return true;
}

}  // namespace

Outcome<std::vector<ListingEntry>> listDirectory(session::Session& session, const char* path) {
    if (auto refusal = sessionRefusal(session, false)) return {{}, codeOf(*refusal)};
    Outcome<std::vector<ListingEntry>> out;
    const bool ran = bridge::runScript([&](bridge::ScriptScope& script) {
        PyRef S = session.scriptArgument();
        PyRef pathValue = bridge::bytesOfText(path);
        PyRef O = bridge::newList();
        if (script.call(ScriptFunction::List, {S.get(), pathValue.get(), O.get()}) != 0) {
            out.code = LIBERR_SCRIPT_FAILED;  // a failed listing must not look like an empty one
            return;
        }
        const int n = script.length(O.get());
        // Taken from the end of the output list and put in front: the result keeps the order.
        std::vector<ListingEntry> reversed;
        for (int i = 0; i < n; ++i) {
            PyRef elements;
            if (!bridge::readList(O.get(), elements)) {
                out.code = LIBERR_SCRIPT_FAILED;  // not a list: skipped
                continue;
            }
            ListingEntry entry;
            if (fill(elements.get(), entry, out.code)) reversed.push_back(std::move(entry));
        }
        out.value.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
    });
    if (!ran) return {{}, LIBERR_SCRIPT_FAILED};
    return out;
}

}  // namespace zy::filetransfer
