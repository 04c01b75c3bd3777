#pragma once
// HTTP download objects and their registry. The download itself is the script's; the library
// keeps the script's object behind a handle.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "host/PyRef.h"
#include "session/ObjectRegistry.h"

// In the global namespace: the public header's opaque handle type is this very struct.
struct HttpObject {
    explicit HttpObject(zy::host::PyRef scriptObject) : m_pScriptObj(std::move(scriptObject)) {}
    ~HttpObject();
    HttpObject(const HttpObject&) = delete;
    HttpObject& operator=(const HttpObject&) = delete;

    // A new one-element list holding the script object (interpreter held); throws ScriptFailure
    // for an orphan.
    zy::host::PyRef HttpArgument() const;
    // Gives the script object back (interpreter held) and marks the object orphaned: its
    // runtime is about to stop. The handle stays registered until DestoryHttpObj.
    void Orphan();
    bool IsOrphan() const { return m_bOrphan.load(); }

private:
    zy::host::PyRef m_pScriptObj;  // read and written only with the interpreter held
    std::atomic<bool> m_bOrphan{false};
};

namespace zy::http {

using HttpRef = std::shared_ptr<HttpObject>;

session::ObjectRegistry<HttpObject>& HttpRegistry();

// The live, not orphaned object behind a handle; null (LIBERR_BAD_HANDLE) otherwise.
HttpRef FindUsable(const void* handle);

// Null on failure: LIBERR_SCRIPT_FAILED, or code 0 when the script refused.
HttpObject* CreateHttpObject(const std::string& s1, const std::string& s2, const std::string& s3, int i1, int i2);

// -1 for a failed call or a nonzero status; the size bit for bit otherwise (0 and
// LIBERR_SCRIPT_FAILED when the script gave no readable size).
int FileSize(HttpObject& object);
int DownloadSize(HttpObject& object);
// The script's answer; 0 and LIBERR_SCRIPT_FAILED when the call failed.
int StartDownload(HttpObject& object, const std::string& s1, const std::string& s2);
int StopDownload(HttpObject& object);

// Tells the script (unless orphaned) and takes the object out. LIBERR_BAD_HANDLE when the
// handle is not registered.
void Destroy(const void* handle);

// Before the runtime stops: every registered object gives its script object back.
void OrphanAll();

}  // namespace zy::http
