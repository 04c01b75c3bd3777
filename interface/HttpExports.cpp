// The HTTP download exports.
#include "http/HttpObject.h"
#include "interface/ExportGuard.h"
#include "interface/Records.h"
#include "interface/ZYProtocol.h"

using namespace zy::interface;
using zy::http::HttpRef;

namespace {

// Clear, initialised test (-1 and LIBERR_NOT_INITIALIZED), lookup (-1 and LIBERR_BAD_HANDLE).
template <typename Body>
int withObject(HttpObject* handle, Body&& body) {
    return guarded(-1, [&] {
        clearLastError();
        if (!libraryInitialized()) {
            setLastError(zy::LIBERR_NOT_INITIALIZED);
            return -1;
        }
        HttpRef object = zy::http::findUsable(handleOf(handle));
        if (!object) {
            setLastError(zy::LIBERR_BAD_HANDLE);
            return -1;
        }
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
        if (!string1 || !*string1) {
            setLastError(zy::LIBERR_BAD_URL);
            return nullptr;
        }
        return pointerOf<HttpObject>(
            report(zy::http::createHttpObject(string1, string2, string3, integer1, integer2)));
    });
}

ZY_API int GetFileSize(HttpObject* handle) {
    return withObject(handle, [](HttpObject& o) { return zy::http::fileSize(o); });
}

ZY_API int GetDownloadSize(HttpObject* handle) {
    return withObject(handle, [](HttpObject& o) { return zy::http::downloadSize(o); });
}

ZY_API int Download(HttpObject* handle, const char* string1, const char* string2) {
    return withObject(handle, [&](HttpObject& o) { return zy::http::startDownload(o, string1, string2); });
}

ZY_API int StopDownload(HttpObject* handle) {
    return withObject(handle, [](HttpObject& o) { return zy::http::stopDownload(o); });
}

ZY_API void DestoryHttpObj(HttpObject* handle) {
    guardedVoid([&] {
        clearLastError();
        if (!libraryInitialized()) setLastError(zy::LIBERR_NOT_INITIALIZED);
        report(zy::http::destroy(handleOf(handle)));
    });
}

}  // extern "C"
