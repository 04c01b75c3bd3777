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

namespace {
// InitializeLib's answer for a start that failed (the others come from the start itself), and
// UninitializeLib's two answers.
constexpr int kStartFailed = 1;
constexpr int kStopped = 1;
constexpr int kNotStopped = 0;
}  // namespace

// The library's codes and the header's agree: both come from its code table (ErrorCodes.h is
// written from it), and the compiler reads the header's enum.
#define ZY_ERROR_CODE(name, value, meaning) \
    static_assert(int(::name) == value && zy::name == value, #name " differs from the header's code table");
#include "ErrorCodes.h"
#undef ZY_ERROR_CODE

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
    return guarded(kStartFailed, [] {
        clearLastError();
        return zy::runtime::LibraryState::instance().initialize();
    });
}

ZY_API int UninitializeLib(void) {
    return guarded(kNotStopped, [] {
        clearLastError();
        const auto stop = zy::runtime::LibraryState::instance().uninitialize();
        if (stop.teardownFailed) setLastError(LIBERR_SCRIPT_FAILED);
        return stop.released ? kStopped : kNotStopped;
    });
}

}  // extern "C"
