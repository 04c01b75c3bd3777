#pragma once
// HTTP download objects and their registry. The download itself is the script's; the library
// keeps the script's object behind a handle.
#include <atomic>
#include <cstdint>
#include <string>

#include "bridge/LastError.h"
#include "bridge/ObjectRegistry.h"
#include "bridge/ScriptBacked.h"

namespace zy::http {

using bridge::Handle;

// Its teardown (ScriptBacked::teardown) tells the script's "DestroyHttpObj".
class Download : public bridge::ScriptBacked {
public:
    explicit Download(runtime::PyRef scriptObject)
        : ScriptBacked(std::move(scriptObject), bridge::ScriptFunction::DestroyHttpObj) {}

    // Gives the script object back and marks the object orphaned: its module is about to stop.
    // The handle stays registered until DestoryHttpObj.
    void orphan();
    bool isOrphan() const { return orphan_.load(); }

    // -1 for a failed call (LIBERR_SCRIPT_FAILED) or a nonzero status (code 0); the size bit for
    // bit otherwise (0 and LIBERR_SCRIPT_FAILED when the script gave no readable size).
    Outcome<int> fileSize();
    Outcome<int> downloadSize();
    // The script's answer; 0 and LIBERR_SCRIPT_FAILED when the call failed. The texts are read
    // from the host's memory during the call (NULL is the empty text).
    Outcome<int> start(const char* s1, const char* s2);
    Outcome<int> stop();

private:
    Outcome<int> sizeOf(bridge::ScriptFunction function);
    template <typename Build>
    Outcome<int> statusCall(Build&& build);

    std::atomic<bool> orphan_{false};
};

using DownloadRef = std::shared_ptr<Download>;

bridge::ObjectRegistry<Download>& downloadRegistry();

// The live, not orphaned object behind a handle; null otherwise (LIBERR_BAD_HANDLE).
DownloadRef findUsable(Handle handle);

// Handle 0 on failure: LIBERR_SCRIPT_FAILED, or code 0 when the script refused.
// The texts are read from the host's memory during the call (NULL is the empty text).
Outcome<Handle> createDownload(const char* s1, const char* s2, const char* s3, int i1, int i2);

// Tells the script (unless orphaned) and takes the object out. The code: none,
// LIBERR_SCRIPT_FAILED (destroyed all the same), LIBERR_BAD_HANDLE (not registered, or another
// thread's DestoryHttpObj of it came first).
LibError destroy(Handle handle);

// Before the module stops: every registered object gives its script object back.
void orphanAll();

}  // namespace zy::http
