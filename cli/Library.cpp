#include "Library.h"

#include <cstdlib>
#include <iterator>

namespace zycli {

namespace {

// The exit status of a code: 71 for 1025 and on, 80 for 2048 and on (docs/cli.md); a code without
// an error is the operation's refusal.
constexpr int exitForCode(int code) {
    return code == LIBERR_NONE ? kExitRefused : kExitLastErrorBase + 10 * (code / 1024 - 1) + code % 1024;
}

// The header's codes, worded as its code table words them (ErrorCodes.h is written from it).
constexpr ErrorCode kCodes[] = {
#define ZY_ERROR_CODE(name, value, meaning) {name, #name, meaning, exitForCode(name)},
#include "ErrorCodes.h"
#undef ZY_ERROR_CODE
};

// A new code lands on an exit status of its own, below the one for unknown codes.
constexpr bool exitStatusesAreDistinct() {
    for (const ErrorCode& row : kCodes) {
        const bool inRange = row.exitStatus > kExitLastErrorBase && row.exitStatus < kExitLastErrorBase + 20;
        if (row.code != LIBERR_NONE && !inRange) return false;
        for (const ErrorCode& other : kCodes) {
            if (&other != &row && other.exitStatus == row.exitStatus) return false;
        }
    }
    return true;
}
static_assert(exitStatusesAreDistinct(), "each last-error code needs an exit status of its own in 71..89");
constexpr ErrorCode kUnknownCode{-1, "unknown", "a code this program does not know", kExitLastErrorBase + 20};

// The bundled module's statuses; a module of one's own may mean other things by them.
constexpr const char* kStatuses[] = {
    "success",
    "time-out: the peer did not answer in time",
    "connection refused",
    "authentication failed",
    "host key rejected (unknown or changed)",
    "not connected",
    "remote error",
    "unsupported",
    "bad argument",
    "connection lost",
    "too large: an answer, listing or download passed its cap",
};

}  // namespace

const ErrorCode& describeCode(int code) {
    for (const ErrorCode& row : kCodes) {
        if (row.code == code) return row;
    }
    return kUnknownCode;
}

const char* statusMeaning(int status) {
    if (status >= 0 && status < static_cast<int>(std::size(kStatuses))) return kStatuses[status];
    return "a status of the script module";
}

int exitForStatus(int status) {
    if (status == 0) return kExitOk;
    if (status > 0 && status <= kExitLastStatus) return status;
    return kExitLastStatus;
}

Failure failureOf(const std::string& what, int code, int refusedStatus) {
    if (code == LIBERR_NONE) return {what + ": refused by the script module (no error code)", refusedStatus};
    const ErrorCode& row = describeCode(code);
    return {what + ": " + row.name + " (" + std::to_string(code) + "): " + row.meaning, row.exitStatus};
}

Failure statusFailure(const std::string& what, int status) {
    return {what + ": status " + std::to_string(status) + " (" + statusMeaning(status) + ")", exitForStatus(status)};
}

LibraryRun::LibraryRun() {
    const int answer = InitializeLib();
    started_ = answer == 0;
    if (!started_) {
        failure_ = Failure{"the library did not start: its script module is missing or raised while loading "
                           "(--debug shows why)",
                           kExitNoStart};
    }
}

LibraryRun::~LibraryRun() {
    if (started_) UninitializeLib();
}

std::optional<std::string> takeText(CmdResult* result) {
    if (!result) return std::nullopt;
    std::string text(result->text ? result->text : "", result->text ? static_cast<size_t>(result->length) : 0);
    DelelteCmdResult(result);
    return text;
}

}  // namespace zycli
