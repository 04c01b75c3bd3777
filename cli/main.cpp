// zyprotocol: the library's command-line host. It drives the library through its public
// interface alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Commands.h"
#include "Interrupt.h"

using namespace zycli;

namespace {

// One row of the command table. printHelp prints name and summary; main matches name and returns
// what run returns as the exit status. run gets only the arguments after the command name, so its
// argv[0] is the first of those and not a program name.
struct Subcommand {
    const char* name;
    const char* summary;
    int (*run)(int argc, char** argv, const Global& global);
};

// runFiles takes the protocol as an extra first argument, so it does not fit the type of run;
// these two bind it.
int runFtp(int argc, char** argv, const Global& g) { return runFiles("ftp", argc, argv, g); }
int runSftp(int argc, char** argv, const Global& g) { return runFiles("sftp", argc, argv, g); }

// The order here is the order in the help text. A new command needs just a row with a name of its
// own, because main takes the first match.
constexpr Subcommand kSubcommands[] = {
    {"exec", "log in and run commands, printing their output", runExec},
    {"shell", "an interactive session: lines typed, received text printed as it arrives", runShell},
    {"sftp", "a file command over sftp (ls, list, get, put, ...)", runSftp},
    {"ftp", "a file command over ftp (ls, list, get, put, raw, ...)", runFtp},
    {"http", "http get URL [FILE]: a download with progress", runHttp},
    {"check-script", "check a script module of one's own against what the library calls", runCheckScript},
};

// The name column is 14 wide: "check-script" has 12 characters and leaves two spaces, while a name
// of 14 or more would run into its summary.
void printHelp() {
    std::printf("usage: zyprotocol [--json] [--debug] COMMAND [OPTIONS] ARGUMENTS\n\nCommands:\n");
    for (const Subcommand& s : kSubcommands) std::printf("  %-14s%s\n", s.name, s.summary);
    std::printf(
        "\nGlobal options (before the command):\n"
        "  --json        machine-readable output on standard output\n"
        "  --debug       the library's debug output (with script tracebacks) on standard error\n"
        "  --version     the library's version\n"
        "  --help        this help; COMMAND --help shows a command's options\n"
        "\nExit status:\n"
        "    0  success\n"
        "    1  exists: the path does not exist; check-script: the module is incomplete\n"
        " 1-63  the status the script module answered (the bundled module: 1 time-out, 2 connection\n"
        "       refused, 3 authentication failed, 4 host key rejected, 5 not connected, 6 remote\n"
        "       error, 7 unsupported, 8 bad argument, 9 connection lost, 10 too large)\n"
        "   64  wrong usage\n"
        "   65  the library did not start (its script module is missing or failed to load)\n"
        "   66  a local file could not be read or written\n"
        "   69  the script module refused without an error code\n"
        "   71  LIBERR_NOT_INITIALIZED    72  LIBERR_BAD_PROTOCOL      73  LIBERR_NOT_LOGGED_IN\n"
        "   74  LIBERR_BAD_HANDLE         75  LIBERR_BAD_PARAM_VERSION\n"
        "   80  LIBERR_SCRIPT_FAILED      81  LIBERR_BAD_URL           90  a code this program does not know\n"
        "  130  interrupted (Ctrl-C)\n");
}

// The library opens its debug sink when it is loaded, before main: --debug starts the program
// again with the sink named in its environment.
void restartWithDebugSink(char** argv) {
    // The restarted program gets the same argv, --debug included. This check ends the cycle:
    // without it each new process would start another.
    const char* sink = getenv("ZYPROTOCOL_DEBUG_OUTPUT");
    if (sink && std::strcmp(sink, "-") == 0) return;
    // The final 1 replaces a value that is already set; if another value stayed, the check above
    // would fail again after every restart.
    setenv("ZYPROTOCOL_DEBUG_OUTPUT", "-", 1);
    // execv returns only when it fails. The message is then printed and main carries on with the
    // command in this process.
    execv("/proc/self/exe", argv);
    std::perror("zyprotocol: --debug");
}

}  // namespace

int main(int argc, char** argv) {
    Global global;
    // A pass of its own for --debug, so that the restart comes before any other option prints or
    // exits. It stops at the first argument without a dash, as the loop below does: in "exec
    // --debug" the option belongs to the command.
    for (int k = 1; k < argc && argv[k][0] == '-'; ++k) {
        if (std::strcmp(argv[k], "--debug") == 0) restartWithDebugSink(argv);
    }
    watchInterrupts();
    int i = 1;
    // Options act in the order given: "--version --bogus" prints the version and succeeds,
    // "--bogus --version" is wrong usage. When the loop ends, i is the index of the command name,
    // or argc if there is none.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            global.json = true;
        } else if (arg == "--debug") {
            // handled before anything else: see restartWithDebugSink
        } else if (arg == "--version") {
            char version[32];
            GetLibVersion(version, static_cast<int>(sizeof version));
            std::printf("zyprotocol %s\n", version);
            return kExitOk;
        } else if (arg == "--help" || arg == "-h") {
            printHelp();
            return kExitOk;
        } else {
            std::fprintf(stderr, "zyprotocol: unknown option %s (see zyprotocol --help)\n", arg.c_str());
            return kExitUsage;
        }
    }
    // This must come before the lookups below, which read argv[i] as a string; at argc it is a
    // null pointer.
    if (i == argc) {
        printHelp();
        return kExitUsage;
    }
    for (const Subcommand& s : kSubcommands) {
        // For "zyprotocol --json exec host ls", argc is 5 and i is 2, so run gets 2 arguments
        // starting at "host".
        if (std::strcmp(argv[i], s.name) == 0) return s.run(argc - i - 1, argv + i + 1, global);
    }
    if (std::strcmp(argv[i], "help") == 0) {
        printHelp();
        return kExitOk;
    }
    std::fprintf(stderr, "zyprotocol: unknown command \"%s\" (see zyprotocol --help)\n", argv[i]);
    return kExitUsage;
}
