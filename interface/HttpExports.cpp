// The HTTP download exports.
#include "http/Download.h"
#include "interface/ExportGuard.h"
#include "interface/Records.h"
#include "interface/ZYProtocol.h"

using namespace zy::interface;
using zy::http::DownloadRef;

namespace {

// The failure answer of the size and download calls.
constexpr int kHttpCallFailed = -1;

// Clear, initialised test (-1 and LIBERR_NOT_INITIALIZED), lookup (-1 and LIBERR_BAD_HANDLE).
template <typename Body>
int withObject(HttpObject* handle, Body&& body) {
    return guarded(kHttpCallFailed, [&] {
        clearLastError();
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return kHttpCallFailed;
        }
        // The reference is held until the body returns, so the object stays in memory even if
        // another thread destroys the handle during the call.
        DownloadRef object = zy::http::findUsable(handleOf(handle));
        if (!object) {
            setLastError(zy::LIBERR_BAD_HANDLE);
            return kHttpCallFailed;
        }
        // The value goes to the host unchanged and the code goes to the last error. A failed start
        // or stop therefore returns 0 with LIBERR_SCRIPT_FAILED, not -1.
        return report(body(*object));
    });
}

}  // namespace

extern "C" {

ZY_API HttpObject* GetHttpObject(const char* string1, const char* string2, const char* string3, int integer1, int integer2) {
    return guarded<HttpObject*>(nullptr, [&]() -> HttpObject* {
        clearLastError();
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return nullptr;
        }
        // Only string1 is required, and it is refused here before the script is called; string2
        // and string3 may be null.
        if (!string1 || !*string1) {
            setLastError(zy::LIBERR_BAD_URL);
            return nullptr;
        }
        // The handle number itself becomes the pointer value, so the failure handle 0 reaches the
        // host as null.
        return pointerOf<HttpObject>(
            report(zy::http::createDownload(string1, string2, string3, integer1, integer2)));
    });
}

ZY_API int GetFileSize(HttpObject* handle) {
    return withObject(handle, [](zy::http::Download& o) { return o.fileSize(); });
}

ZY_API int GetDownloadSize(HttpObject* handle) {
    return withObject(handle, [](zy::http::Download& o) { return o.downloadSize(); });
}

ZY_API int Download(HttpObject* handle, const char* string1, const char* string2) {
    return withObject(handle, [&](zy::http::Download& o) { return o.start(string1, string2); });
}

ZY_API int StopDownload(HttpObject* handle) {
    return withObject(handle, [](zy::http::Download& o) { return o.stop(); });
}

ZY_API void DestoryHttpObj(HttpObject* handle) {
    guardedVoid([&] {
        clearLastError();
        // There is no return here: the object is destroyed even when the library is not running. A
        // code from destroy replaces LIBERR_NOT_INITIALIZED, for instance LIBERR_BAD_HANDLE for an
        // unknown handle; without one, LIBERR_NOT_INITIALIZED stays.
        if (!libraryInitialized()) setLastError(zy::LIBERR_NOT_INITIALIZED);
        report(zy::http::destroy(handleOf(handle)));
    });
}

}  // extern "C"
