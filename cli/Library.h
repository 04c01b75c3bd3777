// The library as the command-line host uses it: one started library per run, handles and records
// owned by RAII holders, and every failure turned into one line and one exit status.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZYProtocol.h"

namespace zycli {

// Exit statuses, documented in `zyprotocol --help` and docs/cli.md.
enum ExitStatus : int {
    kExitOk = 0,
    // 1 to 63: the status the script module answered (the bundled module's meanings: statusMeaning).
    kExitLastStatus = 63,
    kExitUsage = 64,
    kExitNoStart = 65,      // InitializeLib failed: the script module is missing or raised
    kExitLocalFile = 66,    // a local file could not be read or written
    kExitRefused = 69,      // the operation failed with no code and no status (a "false" answer)
    kExitLastErrorBase = 70,  // 70 + the last-error code's offset: see exitForCode
    kExitInterrupted = 130,
};

struct ErrorCode {
    int code;
    const char* name;
    const char* meaning;
    int exitStatus;
};

// The row of a last-error code; a row named "unknown" for a code the header does not list.
const ErrorCode& describeCode(int code);
// What the bundled script module means by a status (statuses are the module's own).
const char* statusMeaning(int status);
// A status as an exit status: 0 stays 0, others land in 1..63.
int exitForStatus(int status);

// A failure: the line to print (without the program name) and the exit status.
struct Failure {
    std::string message;
    int exitStatus;
};

// "what: LIBERR_NAME (code): meaning", with the exit status of the code; for code 0 the
// operation's refusal, `refusedStatus` (kExitRefused unless the caller knows better).
Failure failureOf(const std::string& what, int code, int refusedStatus = kExitRefused);
// "what: status N (meaning)".
Failure statusFailure(const std::string& what, int status);

// InitializeLib for the life of the object; UninitializeLib when it goes.
class LibraryRun {
public:
    LibraryRun();
    ~LibraryRun();
    LibraryRun(const LibraryRun&) = delete;
    LibraryRun& operator=(const LibraryRun&) = delete;
    // The failure of the start, if it failed.
    const std::optional<Failure>& failure() const { return failure_; }

private:
    bool started_ = false;
    std::optional<Failure> failure_;
};

struct SessionCloser {
    void operator()(ProtocolSession* s) const { Destory(s); }
};
using Session = std::unique_ptr<ProtocolSession, SessionCloser>;

struct HttpCloser {
    void operator()(HttpObject* h) const { DestoryHttpObj(h); }
};
using HttpDownload = std::unique_ptr<HttpObject, HttpCloser>;

// The text of a record, released at once; nullopt for NULL.
std::optional<std::string> takeText(CmdResult* result);

}  // namespace zycli
