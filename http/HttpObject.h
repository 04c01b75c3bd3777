#pragma once
// HTTP download objects and their registry. The download itself is the script's; the library
// keeps the script's object behind a handle.
#include <atomic>
#include <cstdint>
#include <string>

#include "bridge/LastError.h"
#include "bridge/ObjectRegistry.h"
#include "bridge/ScriptObject.h"

struct HttpObject {
    explicit HttpObject(zy::runtime::PyRef scriptObject) : m_script(std::move(scriptObject)) {}
    HttpObject(const HttpObject&) = delete;
    HttpObject& operator=(const HttpObject&) = delete;

    // Gives the script object back and marks the object orphaned: its module is about to stop.
    // The handle stays registered until DestoryHttpObj.
    void orphan();
    bool isOrphan() const { return m_bOrphan.load(); }

    zy::bridge::ScriptObject m_script;
    std::atomic<bool> m_bDestroyed{false};  // the first DestoryHttpObj alone tells the script

private:
    std::atomic<bool> m_bOrphan{false};
};

namespace zy::http {

using bridge::Handle;
using HttpRef = std::shared_ptr<HttpObject>;

bridge::ObjectRegistry<HttpObject>& httpRegistry();

// The live, not orphaned object behind a handle; null otherwise (LIBERR_BAD_HANDLE).
HttpRef findUsable(Handle handle);

// Handle 0 on failure: LIBERR_SCRIPT_FAILED, or code 0 when the script refused.
// The texts are read from the host's memory during the call (NULL is the empty text).
Outcome<Handle> createHttpObject(const char* s1, const char* s2, const char* s3, int i1, int i2);

// -1 for a failed call (LIBERR_SCRIPT_FAILED) or a nonzero status (code 0); the size bit for bit
// otherwise (0 and LIBERR_SCRIPT_FAILED when the script gave no readable size).
Outcome<int> fileSize(HttpObject& object);
Outcome<int> downloadSize(HttpObject& object);
// The script's answer; 0 and LIBERR_SCRIPT_FAILED when the call failed.
Outcome<int> startDownload(HttpObject& object, const char* s1, const char* s2);
Outcome<int> stopDownload(HttpObject& object);

// Tells the script (unless orphaned) and takes the object out. The code: none,
// LIBERR_SCRIPT_FAILED (destroyed all the same), LIBERR_BAD_HANDLE (not registered, or another
// thread's DestoryHttpObj of it came first).
LibError destroy(Handle handle);

// Before the module stops: every registered object gives its script object back.
void orphanAll();

}  // namespace zy::http
