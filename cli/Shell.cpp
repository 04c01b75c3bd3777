// zyprotocol exec: commands on a shell or MML session, their answers printed.
// zyprotocol shell: raw lines typed to the session, what it receives printed as it arrives.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Commands.h"
#include "Connection.h"
#include "Interrupt.h"
#include "Json.h"

namespace zycli {

namespace {

using Clock = std::chrono::steady_clock;

// Joins a command's own rows with the shared connection options and --help, so that parsing and
// help text work from one table. Long and short names must not repeat among them, because
// parseOptions keeps the last row that matches.
std::vector<OptionRow> withConnection(std::vector<OptionRow> own) {
    own.insert(own.end(), connectionOptions().begin(), connectionOptions().end());
    own.push_back({"help", 'h', nullptr, "show this help"});
    return own;
}

const std::vector<OptionRow>& execOptions() {
    static const std::vector<OptionRow> rows = withConnection({
        {"protocol", 0, "NAME", "ssh (default), telnet or mml"},
        {"timeout", 't', "SECONDS", "each command's time-out (default: the profile's)"},
    });
    return rows;
}

const std::vector<OptionRow>& shellOptions() {
    static const std::vector<OptionRow> rows = withConnection({
        {"protocol", 0, "NAME", "ssh (default) or telnet"},
        {"idle", 0, "SECONDS", "input not from a terminal: after it ends, wait for the session to be quiet this "
                               "long (default 1, at most 60 s in all)"},
    });
    return rows;
}

// Repeats the write, since a pipe or terminal may take only part of the text. On an error the rest
// is dropped and the caller is not told.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Whether the last text written left its line open (a prompt, typically).
bool g_lineOpen = false;
// On a terminal the line typed is on the screen already: the remote side's echo of it, while it
// comes back as typed, is not written again.
std::string g_expectedEcho;
std::string g_heldEcho;  // what matched the echo so far, shown after all if the rest does not

// Removes the expected echo from the front of the text, over as many pieces as it arrives in. With
// "ls\r\n" expected, a piece "l" is held and nothing is shown; if "s\r\nfile" follows, the echo is
// complete and only "file" is written. If "x" follows instead, "lx" is written and the echo is no
// longer expected.
void writeReceived(std::string text) {
    size_t same = 0;
    while (same < g_expectedEcho.size() && same < text.size() && g_expectedEcho[same] == text[same]) ++same;
    // With no echo expected, both the match and the expected size are 0, so the text passes
    // through unchanged.
    if (same == g_expectedEcho.size() || same == text.size()) {
        g_heldEcho += text.substr(0, same);
        g_expectedEcho.erase(0, same);
        text.erase(0, same);
        if (g_expectedEcho.empty()) g_heldEcho.clear();
    } else {
        text.insert(0, g_heldEcho);  // something else came: all of it is shown
        g_expectedEcho.clear();
        g_heldEcho.clear();
    }
    if (text.empty()) return;
    writeAll(STDOUT_FILENO, text);
    g_lineOpen = text.back() != '\n';
}

// Everything received so far, written to standard output; whether anything came.
bool drain(ProtocolSession* s) {
    // A null record ends the loop. A record with empty text still counts as something received,
    // which matters to the quiet time in runShell.
    bool any = false;
    while (std::optional<std::string> text = takeText(RecvCmdMsg(s))) {
        writeReceived(std::move(*text));
        any = true;
    }
    return any;
}

// Accepts the text only if strtod used all of it: "1.5" passes, "5s" and an empty text do not. The
// range test also turns away infinity and NaN. `out` is overwritten even on failure, so its
// default is lost then.
bool parseSeconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && out >= 0 && out < 1e6;
}

}  // namespace

int runExec(int argc, char** argv, const Global& global) {
    Options options;
    // The 1 ends the options at the target, so a command that starts with a dash is not taken for
    // an option. Each argument after the target is one whole command: "ls -l" has to be quoted.
    if (auto error = parseOptions(argc, argv, execOptions(), 1, options)) return usageError(*error, "exec");
    if (options.has("help")) {
        std::printf("usage: zyprotocol exec [OPTIONS] [USER@]HOST[:PORT] COMMAND...\n\n"
                    "Logs in and runs each COMMAND in turn, printing its output (without the echo and the\n"
                    "prompt). With --json: {\"target\", \"protocol\", \"results\": [{\"command\", \"output\"}]}.\n\n%s\n%s",
                    describeOptions(execOptions()).c_str(), kCredentialsHelp);
        return kExitOk;
    }
    const auto& args = options.positional();
    if (args.size() < 2) return usageError("needs a target and at least one command", "exec");
    // Stays 0 without the option, so "--timeout 0" has the same effect as leaving it out.
    double timeout = 0;
    if (options.has("timeout") && !parseSeconds(options.value("timeout"), timeout)) {
        return usageError("--timeout takes seconds", "exec");
    }
    auto connection = connectionFrom(options.value("protocol", "ssh"), args[0], options);
    if (auto* error = std::get_if<std::string>(&connection)) return usageError(*error, "exec");
    // Declared before the session, so that on every return the session is destroyed first and the
    // library is shut down after it.
    LibraryRun library;
    if (library.failure()) return report(*library.failure(), global);
    auto opened = openSession(std::get<Connection>(connection), false);
    if (auto* failure = std::get_if<Failure>(&opened)) return report(*failure, global);
    Session& session = std::get<Session>(opened);
    const Connection& c = std::get<Connection>(connection);
    // The --json object: the target, the results so far, and what ended the run, if anything.
    const auto printJson = [&c](const std::string& results, const std::string& ending) {
        // `ending` lands between the closing bracket and the closing brace, so it must be empty or
        // start with a comma.
        std::printf("{\"target\": %s, \"protocol\": %s, \"results\": [%s]%s}\n", jsonString(describe(c.at)).c_str(),
                    jsonString(c.protocol).c_str(), results.c_str(), ending.c_str());
    };

    std::string results;
    for (size_t i = 1; i < args.size(); ++i) {
        std::optional<std::string> output = takeText(SendCmd(session.get(), args[i].c_str(), 0, 0, nullptr, 0, nullptr,
                                                            static_cast<float>(timeout), nullptr, 0));
        // Fetched before any further command is sent; it is used only when there is no output.
        const int code = GetLibLastError();
        if (!output) {
            const Failure failure = failureOf("command \"" + args[i] + "\" failed", code);
            // The first failure ends the run. With --json, the results of the commands before it
            // are still printed, with the error in the same object.
            if (global.json) {
                printJson(results, ", \"error\": " + jsonString(failure.message) +
                                       ", \"exit_status\": " + std::to_string(failure.exitStatus));
            }
            return report(failure, Global{});  // its line on standard error: the object holds the rest
        }
        if (global.json) {
            if (!results.empty()) results += ", ";
            results += "{\"command\": " + jsonString(args[i]) + ", \"output\": " + jsonString(*output) + "}";
        } else {
            writeAll(STDOUT_FILENO, *output);
            // Adds the missing line end so that the next command's output starts on a line of its
            // own. The JSON form carries the output without this addition.
            if (!output->empty() && output->back() != '\n') writeAll(STDOUT_FILENO, "\n");
        }
    }
    if (global.json) printJson(results, "");
    return kExitOk;
}

int runShell(int argc, char** argv, const Global& global) {
    Options options;
    // The 0 allows options after the target too, since no commands follow it here.
    if (auto error = parseOptions(argc, argv, shellOptions(), 0, options)) return usageError(*error, "shell");
    if (options.has("help")) {
        std::printf("usage: zyprotocol shell [OPTIONS] [USER@]HOST[:PORT]\n\n"
                    "Logs in, then sends every line of standard input to the session as typed and prints\n"
                    "what the session receives as it arrives. Ctrl-C is sent to the remote side; the end\n"
                    "of input (Ctrl-D) ends the session.\n\n%s\n%s",
                    describeOptions(shellOptions()).c_str(), kCredentialsHelp);
        return kExitOk;
    }
    if (options.positional().size() != 1) return usageError("needs exactly one target", "shell");
    double idle = 1.0;
    if (options.has("idle") && !parseSeconds(options.value("idle"), idle)) {
        return usageError("--idle takes seconds", "shell");
    }
    auto connection = connectionFrom(options.value("protocol", "ssh"), options.positional()[0], options);
    if (auto* error = std::get_if<std::string>(&connection)) return usageError(*error, "shell");
    LibraryRun library;
    if (library.failure()) return report(*library.failure(), global);
    auto opened = openSession(std::get<Connection>(connection), true);
    if (auto* failure = std::get_if<Failure>(&opened)) return report(*failure, global);
    Session& session = std::get<Session>(opened);
    ProtocolSession* s = session.get();
    // Sends the remote side the Ctrl-C character, for SIGTERM as well. Answering true resets the
    // interrupt count, so repeated presses do not end the program. It is declared after the
    // session so that the action is taken out of the slot before the session is destroyed.
    OnInterrupt interrupt([s] {
        SendRawCmd(s, "\x03");
        return true;
    });

    // Echo is suppressed only for a terminal. Input from a pipe is not on the screen, so there the
    // remote echo is shown as it comes.
    const bool typed = isatty(STDIN_FILENO) == 1;
    if (typed) {
        // The login took the first prompt: an empty line brings a fresh one for the person typing.
        g_expectedEcho = "\r\n";
        SendRawCmd(s, "");
    }
    std::string pending;
    bool inputOpen = true;
    while (inputOpen) {
        drain(s);
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // Waiting at most 20 ms keeps the session's output flowing while nobody types. A time-out
        // or an interrupted poll simply starts the next round.
        if (poll(&in, 1, 20) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        // The end of input and a read error are treated alike: the rest of this round still runs,
        // so an unfinished last line is sent.
        if (n <= 0) {
            inputOpen = false;
        } else {
            pending.append(chunk, static_cast<size_t>(n));
        }
        // One read may bring several lines or part of one. From "ls\npw", "ls" is sent and "pw"
        // stays in `pending` until its line end arrives.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (typed) {
                // A new line replaces the echo still awaited, so the part held back for the
                // previous line is shown first or it would be lost.
                if (!g_heldEcho.empty()) writeAll(STDOUT_FILENO, g_heldEcho);
                g_expectedEcho = line + "\r\n";
                g_heldEcho.clear();
            }
            const int status = SendRawCmd(s, line.c_str());
            if (status != 0) {
                drain(s);
                const int code = GetLibLastError();
                // Without a last-error code, the status that SendRawCmd returned supplies the
                // message and the exit status.
                return report(code ? failureOf("sending a line failed", code)
                                   : statusFailure("sending a line failed", status),
                              global);
            }
        }
        if (!inputOpen && !pending.empty()) {
            SendRawCmd(s, pending.c_str());
            pending.clear();
        }
    }
    if (!typed) {
        // Input from a file or a pipe: the answers to the last lines are still on their way.
        const auto until = Clock::now() + std::chrono::seconds(60);
        auto quietSince = Clock::now();
        // Each arrival restarts the quiet time, while the 60 seconds cap the whole wait for a
        // session that never falls silent. With "--idle 0" the loop does not wait at all.
        while (Clock::now() < until && Clock::now() - quietSince < std::chrono::duration<double>(idle)) {
            if (drain(s)) quietSince = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Picks up what arrived after the last drain in the loops, before the session is closed.
    drain(s);
    // Ends a prompt left open, so that whatever the terminal shows next starts on a fresh line.
    if (g_lineOpen) writeAll(STDOUT_FILENO, "\n");
    return kExitOk;
}

}  // namespace zycli
