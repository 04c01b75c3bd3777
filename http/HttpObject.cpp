#include "http/HttpObject.h"

#include <vector>

#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/Values.h"

using zy::bridge::ScriptFailure;
using zy::bridge::ScriptFunction;
using zy::bridge::ScriptScope;
using zy::host::PyRef;

void HttpObject::Orphan() {
    m_bOrphan.store(true);
    m_script.release();
}

namespace zy::http {

bridge::ObjectRegistry<HttpObject>& HttpRegistry() {
    // Never freed: HTTP objects outlive UninitializeLib and unload.
    static auto* registry = new bridge::ObjectRegistry<HttpObject>();
    return *registry;
}

HttpRef FindUsable(Handle handle) {
    HttpRef object = HttpRegistry().Find(handle);
    return object && !object->IsOrphan() ? object : HttpRef();
}

Outcome<Handle> CreateHttpObject(const std::string& s1, const std::string& s2, const std::string& s3, int i1, int i2) {
    Outcome<Handle> out;
    const bool ran = bridge::runScript([&](ScriptScope& script) {
        PyRef O = bridge::newList();
        PyRef a = bridge::bytesValue(s1), b = bridge::bytesValue(s2), c = bridge::bytesValue(s3);
        PyRef n1 = bridge::intValue(i1), n2 = bridge::intValue(i2);
        const int status = script.call(ScriptFunction::GetHttpObject, {O.get(), a.get(), b.get(), c.get(), n1.get(), n2.get()});
        const int count = script.length(O.get());
        if (status != 0 || count == 0) return;  // refused: code 0
        PyRef scriptObject = bridge::popLast(O.get());
        if (!scriptObject) throw ScriptFailure();
        out.value = HttpRegistry().Add(std::make_shared<HttpObject>(std::move(scriptObject)));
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
        if (script.call(function, {H.get(), O.get()}) != 0) {
            out.value = -1;
            return;
        }
        uint32_t size = 0;
        if (!bridge::readUnsigned32(O.get(), size)) out.code = LIBERR_SCRIPT_FAILED;
        out.value = static_cast<int>(size);  // sizes of 2^31 and more come back negative
    });
    if (!ran) return {-1, LIBERR_SCRIPT_FAILED};
    return out;
}

// A call whose answer is the script's status; 0 and LIBERR_SCRIPT_FAILED when it fails.
template <typename Build>
Outcome<int> statusCall(HttpObject& object, Build&& build) {
    int status = 0;
    const bool ran = bridge::runScript([&](ScriptScope& script) { status = build(script, object.m_script.argument()); });
    if (!ran) return {0, LIBERR_SCRIPT_FAILED};
    return {status, LIBERR_NONE};
}

}  // namespace

Outcome<int> FileSize(HttpObject& object) { return sizeOf(object, ScriptFunction::GetFileSize); }
Outcome<int> DownloadSize(HttpObject& object) { return sizeOf(object, ScriptFunction::GetDownloadSize); }

Outcome<int> StartDownload(HttpObject& object, const std::string& s1, const std::string& s2) {
    return statusCall(object, [&](ScriptScope& script, PyRef H) {
        PyRef a = bridge::bytesValue(s1), b = bridge::bytesValue(s2);
        return script.call(ScriptFunction::Download, {H.get(), a.get(), b.get()});
    });
}

Outcome<int> StopDownload(HttpObject& object) {
    return statusCall(object, [](ScriptScope& script, PyRef H) { return script.call(ScriptFunction::StopDownload, {H.get()}); });
}

LibError Destroy(Handle handle) {
    HttpRef object = HttpRegistry().Find(handle);
    if (!object || object->m_bDestroyed.exchange(true)) return LIBERR_BAD_HANDLE;
    LibError code = LIBERR_NONE;
    if (!object->IsOrphan()) {
        const bool told = bridge::runScript([&](ScriptScope& script) {
            PyRef H = object->m_script.argument();
            (void)script.call(ScriptFunction::DestroyHttpObj, {H.get()});
        });
        if (!told) code = LIBERR_SCRIPT_FAILED;
    }
    HttpRegistry().Remove(handle);
    object->Orphan();  // gives the script object back now, not when the last user lets go
    return code;
}

void OrphanAll() {
    // Visited without the registry's guard: giving a reference back takes the interpreter.
    for (const HttpRef& object : HttpRegistry().Snapshot()) object->Orphan();
}

}  // namespace zy::http
