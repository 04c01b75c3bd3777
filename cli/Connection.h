// Where to connect and as whom, from the usual forms ([user@]host[:port], --port, --user, --key,
// --jump, --profile), with passwords from the environment or a prompt, never from the command
// line (other users see a process's arguments).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "Library.h"
#include "Options.h"

namespace zycli {

struct Endpoint {
    std::string user;
    std::string host;
    std::string port;  // "" when not given
};

// "[user@]host[:port]", the host possibly in brackets ("[::1]:22"); an error text when malformed.
std::variant<Endpoint, std::string> parseEndpoint(const std::string& text);

// The connection options every session command takes.
const std::vector<OptionRow>& connectionOptions();
// The help text on passwords and the variables they come from.
extern const char* const kCredentialsHelp;

struct Hop {
    std::string protocol;  // "ssh" or "telnet"
    Endpoint at;
    std::string password;
};

struct Connection {
    std::string protocol;
    Endpoint at;
    std::string password;
    bool hasPassword = false;
    std::string keyFile, keyPassphrase;
    bool hasKeyPassphrase = false;
    std::string suUser, suPassword;
    bool hasSu = false;
    std::string profile;
    std::vector<Hop> hops;
};

// The connection the options and the target describe, or an error text. Reads the passwords
// (prompting on the terminal with --ask-password) and applies --known-hosts and
// --accept-new-host-key to this process's environment, where the script module reads them.
std::variant<Connection, std::string> connectionFrom(const std::string& protocol, const std::string& target,
                                                     const Options& options);

// A logged-in session, or the failure. `withObserver`: received text is kept for RecvCmdMsg.
std::variant<Session, Failure> openSession(const Connection& connection, bool withObserver);

// "user@host:port" as shown in messages.
std::string describe(const Endpoint& at);

}  // namespace zycli
