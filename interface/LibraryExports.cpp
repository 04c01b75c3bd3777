// The exports that concern the library as a whole.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "interface/ExportGuard.h"
#include "interface/ZYProtocol.h"
#include "platform/Resources.h"

// The header's version macro and the text GetLibVersion answers are one.
static_assert(std::string_view(ZYPROTOCOL_VERSION) == std::string_view(zy::platform::kVersionText),
              "ZYPROTOCOL_VERSION differs from the library's version text");

using namespace zy::interface;

static_assert(int(::LIBERR_NOT_INITIALIZED) == zy::LIBERR_NOT_INITIALIZED && int(::LIBERR_BAD_PROTOCOL) == zy::LIBERR_BAD_PROTOCOL &&
                  int(::LIBERR_NOT_LOGGED_IN) == zy::LIBERR_NOT_LOGGED_IN && int(::LIBERR_BAD_HANDLE) == zy::LIBERR_BAD_HANDLE &&
                  int(::LIBERR_BAD_PARAM_VERSION) == zy::LIBERR_BAD_PARAM_VERSION &&
                  int(::LIBERR_SCRIPT_FAILED) == zy::LIBERR_SCRIPT_FAILED && int(::LIBERR_BAD_URL) == zy::LIBERR_BAD_URL,
              "the public codes and the internal ones must agree");

extern "C" {

ZY_API int GetLibVersion(char* buffer, int bufferSize) {
    if (!buffer || bufferSize <= 0) return 0;
    const size_t available = std::strlen(zy::platform::kVersionText);
    const size_t copied = std::min(available, static_cast<size_t>(bufferSize) - 1);
    std::memcpy(buffer, zy::platform::kVersionText, copied);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}

ZY_API int GetLibLastError(void) {
    return LastErrorHolder::take();  // cannot fail
}

ZY_API int InitializeLib(void) {
    return guarded(1, [] {
        clearLastError();
        return zy::host::LibraryState::instance().initialize();
    });
}

ZY_API int UninitializeLib(void) {
    return guarded(0, [] {
        clearLastError();
        const auto stop = zy::host::LibraryState::instance().uninitialize();
        if (stop.teardownFailed) setLastError(LIBERR_SCRIPT_FAILED);
        return stop.released ? 1 : 0;
    });
}

}  // extern "C"
