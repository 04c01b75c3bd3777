/*
 * Prints failures and usage errors as one line on standard error, adds a JSON object on standard
 * output for failures when asked, and returns the exit status to pass on.
 */
#include <cstdio>

#include "Commands.h"
#include "Json.h"

namespace zycli {

int report(const Failure& failure, const Global& global) {
    std::fprintf(stderr, "zyprotocol: %s\n", failure.message.c_str());
    if (global.json) {
        std::printf("{\"error\": %s, \"exit_status\": %d}\n", jsonString(failure.message).c_str(), failure.exitStatus);
    }
    return failure.exitStatus;
}

int usageError(const std::string& message, const char* command) {
    std::fprintf(stderr, "zyprotocol %s: %s (see zyprotocol %s --help)\n", command, message.c_str(), command);
    return kExitUsage;
}

}  // namespace zycli
