/*
 * Turns a command-line target and its options into a logged-in session. parseEndpoint splits the
 * target text, connectionFrom lays the options over it and collects the secrets, and openSession
 * hands the result to the library and logs in. Secrets come from environment variables first and
 * from the controlling terminal only when prompting was asked for. connectionFrom also changes
 * this process's environment, so it has to run before the session is opened. Errors travel back as
 * the second alternative of a variant: plain text up to connectionFrom, a Failure from
 * openSession.
 */
#include "Connection.h"

#include <fcntl.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zycli {

namespace {

// Only a default: --password-env can name another variable in connectionFrom. The other three
// names are fixed.
constexpr const char* kPasswordVariable = "ZYPROTOCOL_PASSWORD";
constexpr const char* kPassphraseVariable = "ZYPROTOCOL_KEY_PASSPHRASE";
constexpr const char* kSuPasswordVariable = "ZYPROTOCOL_SU_PASSWORD";
constexpr const char* kJumpPasswordVariable = "ZYPROTOCOL_JUMP_PASSWORD";

// Terminal echo off for the life of the object.
class EchoOff {
public:
    // Only ECHO is cleared, so the terminal keeps its line editing and Backspace still works while
    // a secret is typed. active_ stays false when fd is no terminal or the change fails, and the
    // destructor then leaves the settings alone.
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        // TCSAFLUSH also drops input that was typed but not read, so the rest of a pasted secret
        // does not end up in the shell.
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    // A copy would restore the settings a second time, possibly while another prompt is still
    // reading.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Owns one descriptor and closes it at scope end. A negative value means that open failed; nothing
// is closed then.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A secret typed on the controlling terminal, without echo; nullopt without a terminal.
std::optional<std::string> askTerminal(const std::string& prompt) {
    // The terminal is opened by name rather than taken from stdin, so a prompt works while stdin
    // or stdout is redirected.
    Fd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty.get() < 0) return std::nullopt;
    // The inner block ends before the final newline is written, so echo is back on by then. That
    // newline is needed because the Enter key was not echoed.
    std::string secret;
    {
        // Echo goes off before the prompt shows: a line typed as soon as it shows is neither
        // echoed nor flushed away with the old settings.
        EchoOff quiet(tty.get());
        if (write(tty.get(), prompt.data(), prompt.size()) < 0) return std::nullopt;
        // One byte at a time up to the line end. End of input or a read error also ends the loop,
        // and what was typed so far is returned; that can be an empty string, which is not the
        // same as nullopt.
        char c;
        while (read(tty.get(), &c, 1) == 1 && c != '\n' && c != '\r') secret += c;
    }
    (void)!write(tty.get(), "\n", 1);
    return secret;
}

// From the variable, else (when asked to) the terminal; false when neither gave one.
std::optional<std::string> secretFrom(const char* variable, bool ask, const std::string& prompt, std::string& error) {
    // A variable that is set but empty counts as given: the result is an empty secret and there is
    // no prompt.
    if (const char* value = getenv(variable)) return std::string(value);
    // No secret and no prompt is not an error by itself. error stays untouched here, so callers
    // must test error, not the empty optional, to find a real failure.
    if (!ask) return std::nullopt;
    std::optional<std::string> typed = askTerminal(prompt);
    if (!typed) error = "no terminal to ask for the password; set " + std::string(variable);
    return typed;
}

}  // namespace

const char* const kCredentialsHelp =
    "Passwords are never taken from the command line. They come from the environment:\n"
    "  ZYPROTOCOL_PASSWORD         the account's password (--password-env names another variable)\n"
    "  ZYPROTOCOL_KEY_PASSPHRASE   the passphrase of the --key file\n"
    "  ZYPROTOCOL_SU_PASSWORD      the password of the --su switch\n"
    "  ZYPROTOCOL_JUMP_PASSWORD    the password of every --jump host\n"
    "or, with --ask-password, from a prompt on the terminal for those the environment lacks.\n"
    "Host keys are checked against ZYPROTOCOL_KNOWN_HOSTS (--known-hosts); unknown hosts are\n"
    "refused unless --accept-new-host-key.\n";

// Built on the first call and kept for the life of the process, so callers may hold the reference.
// fileOptions copies these rows and adds its own.
const std::vector<OptionRow>& connectionOptions() {
    static const std::vector<OptionRow> rows = {
        {"port", 'p', "PORT", "the port (default: the protocol's)"},
        {"user", 'l', "USER", "the account (also given as USER@HOST)"},
        {"key", 'i', "FILE", "an ssh private key file"},
        {"jump", 'J', "[telnet://]USER@HOST[:PORT]", "reach the target through this host (repeatable, in order)"},
        {"profile", 0, "NAME", "the script module's device profile"},
        {"su", 0, "USER", "switch to USER after login (\"-\": the profile's default)"},
        {"password-env", 0, "VARIABLE", "read the password from VARIABLE instead of ZYPROTOCOL_PASSWORD"},
        {"ask-password", 'P', nullptr, "prompt on the terminal for passwords the environment lacks"},
        {"known-hosts", 0, "FILE", "the known-hosts file for ssh host keys"},
        {"accept-new-host-key", 0, nullptr, "accept (and remember) the key of a host not yet known"},
    };
    return rows;
}

// Splits from the outside in: user, then host, then port. For "me@[::1]:22" the user is "me", the
// bracket branch takes "::1" as host, and the remaining ":22" gives port "22".
std::variant<Endpoint, std::string> parseEndpoint(const std::string& text) {
    Endpoint e;
    std::string rest = text;
    // The last "@" separates, so a user name may hold one itself: "me@corp@host" gives user
    // "me@corp" and host "host".
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        e.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return "unclosed \"[\" in " + text;
        e.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return "unexpected text after \"]\" in " + text;
            e.port = rest.substr(1);
        }
    } else {
        // "host:22" has one colon and is split there; in "fe80::1" a second colon follows the
        // first, so the whole text is the host. A port after an IPv6 address therefore needs
        // brackets.
        const size_t colon = rest.find(':');
        // A second colon: an IPv6 address without brackets, all host.
        if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
            e.host = rest.substr(0, colon);
            e.port = rest.substr(colon + 1);
        } else {
            e.host = rest;
        }
    }
    // Catches forms such as "user@" and ":22", where the other parts are there but the host is
    // not.
    if (e.host.empty()) return "no host in \"" + text + "\"";
    if (!e.port.empty() && e.port.find_first_not_of("0123456789") != std::string::npos) {
        return "the port \"" + e.port + "\" is not a number";
    }
    return e;
}

// A host with a colon gets its brackets back, so the text can be parsed again: user root, host ::1
// and port 22 give "root@[::1]:22". Prompts and failure messages use this form.
std::string describe(const Endpoint& at) {
    std::string text = at.user.empty() ? "" : at.user + "@";
    text += at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host;
    if (!at.port.empty()) text += ":" + at.port;
    return text;
}

std::variant<Connection, std::string> connectionFrom(const std::string& protocol, const std::string& target,
                                                     const Options& options) {
    Connection c;
    c.protocol = protocol;
    auto parsed = parseEndpoint(target);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    c.at = std::get<Endpoint>(parsed);
    // Options win over the same parts in the target. The port is checked again below because
    // --port did not pass through parseEndpoint.
    if (options.has("port")) c.at.port = options.value("port");
    if (options.has("user")) c.at.user = options.value("user");
    if (!c.at.port.empty() && c.at.port.find_first_not_of("0123456789") != std::string::npos) {
        return "the port \"" + c.at.port + "\" is not a number";
    }
    if (c.at.user.empty() && (protocol == "ssh" || protocol == "sftp")) {
        // As ssh does: the local account's name.
        if (const passwd* me = getpwuid(getuid())) c.at.user = me->pw_name;
    }
    c.keyFile = options.value("key");
    c.profile = options.value("profile");
    const bool ask = options.has("ask-password");
    std::string error;
    // By now user and port are final, so the prompt names the account that will really be used.
    const std::string passwordVariable = options.value("password-env", kPasswordVariable);
    // With a key file there is no prompt for the account password, but one from the environment is
    // still taken. hasPassword keeps an empty password apart from none.
    if (auto p = secretFrom(passwordVariable.c_str(), ask && c.keyFile.empty(), "Password for " + describe(c.at) + ": ",
                            error)) {
        c.password = *p;
        c.hasPassword = true;
    }
    if (!error.empty()) return error;
    if (!c.keyFile.empty()) {
        // Without a passphrase the flag stays false and openSession passes null instead of an
        // empty string.
        if (auto p = secretFrom(kPassphraseVariable, ask, "Passphrase for " + c.keyFile + ": ", error)) {
            c.keyPassphrase = *p;
            c.hasKeyPassphrase = true;
        }
        if (!error.empty()) return error;
    }
    if (options.has("su")) {
        c.hasSu = true;
        // "-" becomes an empty user name while hasSu stays true, so openSession still passes a
        // non-null pointer and the switch is still requested.
        c.suUser = options.value("su") == "-" ? "" : options.value("su");
        auto p = secretFrom(kSuPasswordVariable, ask, "Password for the switch to " + options.value("su") + ": ", error);
        if (!error.empty()) return error;
        // A switch password that is simply not given becomes an empty string, not an error.
        c.suPassword = p.value_or("");
    }
    // Hops keep the order of the options on the command line, and each one reads its password from
    // the same variable.
    for (const std::string& hopText : options.all("jump")) {
        Hop hop;
        std::string address = hopText;
        hop.protocol = "ssh";
        for (const char* scheme : {"telnet://", "ssh://"}) {
            if (address.rfind(scheme, 0) == 0) {
                hop.protocol = std::string(scheme, std::strlen(scheme) - 3);
                address = address.substr(std::strlen(scheme));
            }
        }
        auto hopAt = parseEndpoint(address);
        if (auto* e = std::get_if<std::string>(&hopAt)) return "--jump: " + *e;
        hop.at = std::get<Endpoint>(hopAt);
        // Only telnet hops can prompt. An ssh hop without the variable goes on with an empty
        // password.
        auto p = secretFrom(kJumpPasswordVariable, ask && hop.protocol == "telnet",
                            "Password for " + describe(hop.at) + ": ", error);
        if (!error.empty()) return error;
        hop.password = p.value_or("");
        c.hops.push_back(hop);
    }
    // Done last, so a call that fails leaves the environment as it was. The final 1 overwrites an
    // inherited value: the option wins over the variable.
    if (options.has("known-hosts")) setenv("ZYPROTOCOL_KNOWN_HOSTS", options.value("known-hosts").c_str(), 1);
    if (options.has("accept-new-host-key")) setenv("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS", "1", 1);
    return c;
}

// Many pointers given to the library point into the strings of c, so c must stay alive and
// unchanged during the call.
std::variant<Session, Failure> openSession(const Connection& c, bool withObserver) {
    // Takes its argument by reference because the returned pointer belongs to that string; a copy
    // would be gone on return.
    auto textOrNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    std::vector<std::string> hopPorts;
    std::vector<RouteHop> hops;
    std::vector<RouteHop*> hopPointers;
    hops.reserve(c.hops.size());
    for (const Hop& h : c.hops) {
        hops.push_back(RouteHop{h.at.host.c_str(), h.at.user.c_str(), h.password.c_str(), h.protocol.c_str(),
                                h.at.port.empty() ? 0 : std::atoi(h.at.port.c_str())});
    }
    // The pointers are taken in a second loop, once the vector has its final size, because growing
    // it could move the elements.
    for (RouteHop& h : hops) hopPointers.push_back(&h);
    const std::string where = c.protocol + " " + describe(c.at);
    // Optional text goes in as null when it is empty, but passwords and the switch user go by
    // their flags, so an empty one still counts as given.
    Session session(GetProtocolObject2(
        c.protocol.c_str(), c.at.host.c_str(), textOrNull(c.at.port), textOrNull(c.at.user),
        c.hasPassword ? c.password.c_str() : nullptr, c.hasSu ? c.suUser.c_str() : nullptr,
        c.hasSu ? c.suPassword.c_str() : nullptr, -1, hopPointers.empty() ? nullptr : hopPointers.data(),
        static_cast<int>(hopPointers.size()), textOrNull(c.profile), !withObserver, 1, textOrNull(c.keyFile),
        c.hasKeyPassphrase ? c.keyPassphrase.c_str() : nullptr));
    if (!session) return failureOf("cannot make the " + where + " session", GetLibLastError());
    const int status = Login(session.get());
    if (status != 0) {
        // The library's error code is preferred. Login's own status is reported only when that
        // code says there was no error.
        const int code = GetLibLastError();
        if (code != LIBERR_NONE) return failureOf("login to " + where + " failed", code);
        return statusFailure("login to " + where + " failed", status);
    }
    return session;
}

}  // namespace zycli
