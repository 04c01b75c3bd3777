/*
 * Creates, queries, starts, stops and destroys download objects that live in the script, each
 * reached through a registry handle. Calls run inside bridge::runScript, and a false result from
 * it becomes LIBERR_SCRIPT_FAILED. Orphaning leaves an object registered, so findUsable turns it
 * away while destroy still accepts its handle.
 */
#include "http/Download.h"

#include <vector>

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/Values.h"

namespace zy::http {

using bridge::ScriptFailure;
using bridge::ScriptFunction;
using bridge::ScriptScope;
using runtime::PyRef;

void Download::orphan() {
    // The flag goes up before the reference is given back, so a later findUsable already rejects
    // the object.
    orphan_.store(true);
    giveBack();
}

bridge::ObjectRegistry<Download>& downloadRegistry() {
    // Never freed: HTTP objects outlive UninitializeLib and unload.
    static auto* registry = new bridge::ObjectRegistry<Download>();
    return *registry;
}

DownloadRef findUsable(Handle handle) {
    DownloadRef object = downloadRegistry().find(handle);
    return object && !object->isOrphan() ? object : DownloadRef();
}

// The script puts the new object into list O and answers a status; a non-zero status or an empty
// list leaves the handle unset.
Outcome<Handle> createDownload(const char* s1, const char* s2, const char* s3, int i1, int i2) {
    Outcome<Handle> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef O = bridge::newList();
        PyRef a = bridge::bytesOfText(s1), b = bridge::bytesOfText(s2), c = bridge::bytesOfText(s3);
        PyRef n1 = bridge::intValue(i1), n2 = bridge::intValue(i2);
        const int status = script.call(ScriptFunction::GetHttpObject, {O.get(), a.get(), b.get(), c.get(), n1.get(), n2.get()});
        const int count = script.length(O.get());
        if (status != 0 || count == 0) return;  // refused: code 0
        PyRef scriptObject = bridge::popLast(O.get());
        if (!scriptObject) throw ScriptFailure();
        out.value = downloadRegistry().add(std::make_shared<Download>(std::move(scriptObject)));
    });
    if (!ran) return {0, LIBERR_SCRIPT_FAILED};
    return out;
}

// A non-zero script status gives -1 without setting a code, whereas a failed run gives -1 with
// LIBERR_SCRIPT_FAILED, so callers need the code to tell them apart.
Outcome<int> Download::sizeOf(ScriptFunction function) {
    Outcome<int> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef H = scriptArgument();
        PyRef O = bridge::newList();
        if (script.call(function, {H.get(), O.get()}) != 0) {
            out.value = -1;
            return;
        }
        uint32_t size = 0;
        if (!bridge::readUnsigned32(O.get(), size)) out.code = LIBERR_SCRIPT_FAILED;
        // For example, 3000000000 comes back as -1294967296; casting to uint32_t restores it.
        out.value = static_cast<int>(size);  // sizes of 2^31 and more come back negative
    });
    if (!ran) return {-1, LIBERR_SCRIPT_FAILED};
    return out;
}

// A call whose answer is the script's status; 0 and LIBERR_SCRIPT_FAILED when it fails.
template <typename Build>
Outcome<int> Download::statusCall(Build&& build) {
    // The script argument is fetched inside the run. Since a failed run also answers 0, only the
    // code separates it from a script status of 0.
    int status = 0;
    const bool ran = bridge::runScript([&](ScriptScope& script) { status = build(script, scriptArgument()); });
    if (!ran) return {0, LIBERR_SCRIPT_FAILED};
    return {status, LIBERR_NONE};
}

Outcome<int> Download::fileSize() { return sizeOf(ScriptFunction::GetFileSize); }
Outcome<int> Download::downloadSize() { return sizeOf(ScriptFunction::GetDownloadSize); }

Outcome<int> Download::start(const char* s1, const char* s2) {
    return statusCall([&](ScriptScope& script, PyRef H) {
        PyRef a = bridge::bytesOfText(s1), b = bridge::bytesOfText(s2);
        return script.call(ScriptFunction::Download, {H.get(), a.get(), b.get()});
    });
}

Outcome<int> Download::stop() {
    return statusCall([](ScriptScope& script, PyRef H) { return script.call(ScriptFunction::StopDownload, {H.get()}); });
}

LibError destroy(Handle handle) {
    // Uses find, not findUsable, so orphans can be destroyed too; this reference keeps the object
    // alive while teardown's callback removes the registry's own.
    DownloadRef object = downloadRegistry().find(handle);
    if (!object) return LIBERR_BAD_HANDLE;
    // An orphan's module has stopped: there is no script to tell.
    switch (object->teardown(!object->isOrphan(), [&] { downloadRegistry().remove(handle); })) {
        case Download::Teardown::Ended: return LIBERR_NONE;
        case Download::Teardown::ScriptFailed: return LIBERR_SCRIPT_FAILED;
        // A teardown already begun by another call answers like an unknown handle.
        case Download::Teardown::BegunElsewhere: break;
    }
    return LIBERR_BAD_HANDLE;
}

void orphanAll() {
    // Visited without the registry's guard: giving a reference back takes the interpreter.
    for (const DownloadRef& object : downloadRegistry().snapshot()) object->orphan();
}

}  // namespace zy::http
