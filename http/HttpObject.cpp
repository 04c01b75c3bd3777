/*
 * Keeps download objects made by the script behind numeric handles and forwards the operations on
 * them to script functions. createHttpObject lets the script fill a list with its object and
 * registers that object. The size, start and stop functions then take an object the caller has
 * already looked up, and run their script call inside bridge::runScript. Failures travel back as
 * codes in an Outcome; no last error is stored here. orphanAll takes the script objects away but
 * leaves the handles registered, so destroy still finds them afterwards.
 */
#include "http/HttpObject.h"

#include <vector>

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/Values.h"

using zy::bridge::ScriptFailure;
using zy::bridge::ScriptFunction;
using zy::bridge::ScriptScope;
using zy::runtime::PyRef;

void HttpObject::orphan() {
    // The flag goes up before the reference is given back, so a findUsable that comes during the
    // release already refuses the object.
    m_bOrphan.store(true);
    m_script.release();
}

namespace zy::http {

bridge::ObjectRegistry<HttpObject>& httpRegistry() {
    // Never freed: HTTP objects outlive UninitializeLib and unload.
    static auto* registry = new bridge::ObjectRegistry<HttpObject>();
    return *registry;
}

HttpRef findUsable(Handle handle) {
    HttpRef object = httpRegistry().find(handle);
    // An orphaned object is answered like an unknown handle, although it is still registered.
    return object && !object->isOrphan() ? object : HttpRef();
}

Outcome<Handle> createHttpObject(const char* s1, const char* s2, const char* s3, int i1, int i2) {
    Outcome<Handle> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef O = bridge::newList();
        PyRef a = bridge::bytesOfText(s1), b = bridge::bytesOfText(s2), c = bridge::bytesOfText(s3);
        PyRef n1 = bridge::intValue(i1), n2 = bridge::intValue(i2);
        // The script answers twice: with a status as the call's result, and with its object as the
        // last element of the list O.
        const int status = script.call(ScriptFunction::GetHttpObject, {O.get(), a.get(), b.get(), c.get(), n1.get(), n2.get()});
        const int count = script.length(O.get());
        if (status != 0 || count == 0) return;  // refused: code 0
        PyRef scriptObject = bridge::popLast(O.get());
        if (!scriptObject) throw ScriptFailure();
        out.value = httpRegistry().add(std::make_shared<HttpObject>(std::move(scriptObject)));
    });
    if (!ran) return {0, LIBERR_SCRIPT_FAILED};
    return out;
}

namespace {

Outcome<int> sizeOf(HttpObject& object, ScriptFunction function) {
    Outcome<int> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef H = object.m_script.argument();
        PyRef O = bridge::newList();
        // A nonzero status also gives -1, but with no code; only the code tells it from a call
        // that failed.
        if (script.call(function, {H.get(), O.get()}) != 0) {
            out.value = -1;
            return;
        }
        uint32_t size = 0;
        if (!bridge::readUnsigned32(O.get(), size)) out.code = LIBERR_SCRIPT_FAILED;
        // For example, a size of 3000000000 is returned as -1294967296; casting that back to
        // uint32_t restores it.
        out.value = static_cast<int>(size);  // sizes of 2^31 and more come back negative
    });
    if (!ran) return {-1, LIBERR_SCRIPT_FAILED};
    return out;
}

// A call whose answer is the script's status; 0 and LIBERR_SCRIPT_FAILED when it fails.
template <typename Build>
Outcome<int> statusCall(HttpObject& object, Build&& build) {
    int status = 0;
    // Unlike in sizeOf, a nonzero status is no failure here: it is passed on unchanged.
    const bool ran = bridge::runScript([&](ScriptScope& script) { status = build(script, object.m_script.argument()); });
    if (!ran) return {0, LIBERR_SCRIPT_FAILED};
    return {status, LIBERR_NONE};
}

}  // namespace

Outcome<int> fileSize(HttpObject& object) { return sizeOf(object, ScriptFunction::GetFileSize); }
Outcome<int> downloadSize(HttpObject& object) { return sizeOf(object, ScriptFunction::GetDownloadSize); }

Outcome<int> startDownload(HttpObject& object, const char* s1, const char* s2) {
    return statusCall(object, [&](ScriptScope& script, PyRef H) {
        PyRef a = bridge::bytesOfText(s1), b = bridge::bytesOfText(s2);
        return script.call(ScriptFunction::Download, {H.get(), a.get(), b.get()});
    });
}

Outcome<int> stopDownload(HttpObject& object) {
    return statusCall(object, [](ScriptScope& script, PyRef H) { return script.call(ScriptFunction::StopDownload, {H.get()}); });
}

LibError destroy(Handle handle) {
    HttpRef object = httpRegistry().find(handle);
    // Two threads can both find the object. exchange returns the old value, so one of them reads
    // false and goes on, and the other reads true and leaves with LIBERR_BAD_HANDLE.
    if (!object || object->m_bDestroyed.exchange(true)) return LIBERR_BAD_HANDLE;
    LibError code = LIBERR_NONE;
    if (!object->isOrphan()) {
        const bool told = bridge::runScript([&](ScriptScope& script) {
            PyRef H = object->m_script.argument();
            (void)script.call(ScriptFunction::DestroyHttpObj, {H.get()});
        });
        // A failed script call does not stop the teardown: the handle is removed and the reference
        // given back all the same.
        if (!told) code = LIBERR_SCRIPT_FAILED;
    }
    httpRegistry().remove(handle);
    object->orphan();  // gives the script object back now, not when the last user lets go
    return code;
}

void orphanAll() {
    // Visited without the registry's guard: giving a reference back takes the interpreter.
    for (const HttpRef& object : httpRegistry().snapshot()) object->orphan();
}

}  // namespace zy::http
