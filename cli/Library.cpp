#include "Library.h"

#include <cstdlib>
#include <iterator>

namespace zycli {

namespace {

constexpr ErrorCode kCodes[] = {
    {LIBERR_NONE, "LIBERR_NONE", "no error", kExitRefused},
    {LIBERR_NOT_INITIALIZED, "LIBERR_NOT_INITIALIZED", "the library is not initialised", kExitLastErrorBase + 1},
    {LIBERR_BAD_PROTOCOL, "LIBERR_BAD_PROTOCOL", "the protocol name is not one of the six supported names",
     kExitLastErrorBase + 2},
    {LIBERR_NOT_LOGGED_IN, "LIBERR_NOT_LOGGED_IN", "the session is not logged in", kExitLastErrorBase + 3},
    {LIBERR_BAD_HANDLE, "LIBERR_BAD_HANDLE", "the handle is not a live handle of its kind", kExitLastErrorBase + 4},
    {LIBERR_BAD_PARAM_VERSION, "LIBERR_BAD_PARAM_VERSION", "the login parameter block has an unknown version",
     kExitLastErrorBase + 5},
    {LIBERR_SCRIPT_FAILED, "LIBERR_SCRIPT_FAILED",
     "the script module raised, gave an answer that did not convert, or answered a failure status",
     kExitLastErrorBase + 10},
    {LIBERR_BAD_URL, "LIBERR_BAD_URL", "no address was given", kExitLastErrorBase + 11},
};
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
