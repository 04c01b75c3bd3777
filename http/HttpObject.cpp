#include "http/HttpObject.h"

#include <vector>

#include "bridge/LastError.h"
#include "bridge/Readers.h"
#include "bridge/ScriptCall.h"
#include "bridge/ScriptFailure.h"
#include "bridge/Values.h"
#include "host/ScriptLock.h"

using zy::bridge::ScriptFailure;
using zy::bridge::ScriptFunction;
using zy::host::PyRef;
using zy::host::ScriptLock;

HttpObject::~HttpObject() {
    if (m_pScriptObj) {
        ScriptLock lock;
        if (lock.held()) m_pScriptObj.reset();
    }
    // A runtime that is gone is never touched.
    if (m_pScriptObj) m_pScriptObj.release();
}

PyRef HttpObject::HttpArgument() const {
    if (!m_pScriptObj) throw ScriptFailure();
    return zy::bridge::singletonList(m_pScriptObj.get());
}

void HttpObject::Orphan() {
    m_bOrphan.store(true);
    ScriptLock lock;
    if (lock.held()) m_pScriptObj.reset();
}

namespace zy::http {

session::ObjectRegistry<HttpObject>& HttpRegistry() {
    // Never freed: HTTP objects outlive UninitializeLib and unload.
    static auto* registry = new session::ObjectRegistry<HttpObject>();
    return *registry;
}

HttpRef FindUsable(const void* handle) {
    HttpRef object = HttpRegistry().Find(handle);
    if (!object || object->IsOrphan()) {
        setLastError(LIBERR_BAD_HANDLE);
        return HttpRef();
    }
    return object;
}

HttpObject* CreateHttpObject(const std::string& s1, const std::string& s2, const std::string& s3, int i1, int i2) {
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef O = bridge::newList();
        PyRef a = bridge::bytesValue(s1), b = bridge::bytesValue(s2), c = bridge::bytesValue(s3);
        PyRef n1 = bridge::intValue(i1), n2 = bridge::intValue(i2);
        int status = bridge::callScript(ScriptFunction::GetHttpObject, {O.get(), a.get(), b.get(), c.get(), n1.get(), n2.get()});
        int count = bridge::scriptLength(O.get());
        if (status != 0 || count == 0) return nullptr;
        PyRef scriptObject = bridge::popLast(O.get());
        if (!scriptObject) throw ScriptFailure();
        auto object = std::make_shared<HttpObject>(std::move(scriptObject));
        return HttpRegistry().AddIfAbsent(object);
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return nullptr;
    }
}

namespace {

int sizeOf(HttpObject& object, ScriptFunction function) {
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef H = object.HttpArgument();
        PyRef O = bridge::newList();
        if (bridge::callScript(function, {H.get(), O.get()}) != 0) return -1;
        uint32_t size = 0;
        if (!bridge::readUnsigned32(O.get(), size)) return 0;
        return static_cast<int>(size);  // sizes of 2^31 and more come back negative
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return -1;
    }
}

}  // namespace

int FileSize(HttpObject& object) { return sizeOf(object, ScriptFunction::GetFileSize); }
int DownloadSize(HttpObject& object) { return sizeOf(object, ScriptFunction::GetDownloadSize); }

int StartDownload(HttpObject& object, const std::string& s1, const std::string& s2) {
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef H = object.HttpArgument();
        PyRef a = bridge::bytesValue(s1), b = bridge::bytesValue(s2);
        return bridge::callScript(ScriptFunction::Download, {H.get(), a.get(), b.get()});
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return 0;
    }
}

int StopDownload(HttpObject& object) {
    try {
        ScriptLock lock;
        if (!lock.held()) throw ScriptFailure();
        PyRef H = object.HttpArgument();
        return bridge::callScript(ScriptFunction::StopDownload, {H.get()});
    } catch (...) {
        setLastError(LIBERR_SCRIPT_FAILED);
        return 0;
    }
}

void Destroy(const void* handle) {
    HttpRef object = HttpRegistry().Find(handle);
    if (!object) {
        setLastError(LIBERR_BAD_HANDLE);
        return;
    }
    if (!object->IsOrphan()) {
        try {
            ScriptLock lock;
            if (!lock.held()) throw ScriptFailure();
            PyRef H = object->HttpArgument();
            (void)bridge::callScript(ScriptFunction::DestroyHttpObj, {H.get()});
        } catch (...) {
            setLastError(LIBERR_SCRIPT_FAILED);
        }
    }
    HttpRegistry().Remove(handle);
    object->Orphan();  // gives the script object back now, not when the last user lets go
}

void OrphanAll() {
    // Visit without holding the registry's guard: giving a reference back takes the interpreter.
    std::vector<HttpRef> all = HttpRegistry().Snapshot();
    for (const HttpRef& object : all) object->Orphan();
}

}  // namespace zy::http
