// The subcommands of zyprotocol. Each reads its own arguments (after the subcommand's name) and
// answers the exit status.
#pragma once

#include <string>

#include "Library.h"

namespace zycli {

struct Global {
    bool json = false;
};

int runExec(int argc, char** argv, const Global& global);
int runShell(int argc, char** argv, const Global& global);
int runFiles(const std::string& protocol, int argc, char** argv, const Global& global);
int runHttp(int argc, char** argv, const Global& global);
int runCheckScript(int argc, char** argv, const Global& global);

// Prints "zyprotocol: <message>" on standard error (and, with --json, an error object on standard
// output) and answers the failure's exit status.
int report(const Failure& failure, const Global& global);
int usageError(const std::string& message, const char* command);

}  // namespace zycli
