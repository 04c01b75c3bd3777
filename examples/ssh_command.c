/* Runs one command on a host over ssh and prints what it wrote.
 *
 *   ssh_command [user@]host[:port] KEY_FILE COMMAND...
 *
 * KEY_FILE is a private key, or "-" for none. A password, when the account needs one, comes from
 * the environment variable ZYPROTOCOL_PASSWORD: a command line is visible to every user of the
 * machine. The host's key must be in the known-hosts file (ZYPROTOCOL_KNOWN_HOSTS, by default
 * ~/.ssh/known_hosts). */
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ZYProtocol.h"

#define NAMED(code) {code, #code}
static const struct { int code; const char* name; } errorNames[] = {
    NAMED(LIBERR_NONE), NAMED(LIBERR_NOT_INITIALIZED), NAMED(LIBERR_BAD_PROTOCOL), NAMED(LIBERR_NOT_LOGGED_IN),
    NAMED(LIBERR_BAD_HANDLE), NAMED(LIBERR_BAD_PARAM_VERSION), NAMED(LIBERR_SCRIPT_FAILED), NAMED(LIBERR_BAD_URL)};

/* The last error is one per process and cleared by the next call: read it right after the call
 * that failed, and pass it here. */
static void report(const char* what, int code) {
    const char* name = "an unknown code";
    for (size_t i = 0; i < sizeof errorNames / sizeof errorNames[0]; ++i)
        if (errorNames[i].code == code) name = errorNames[i].name;
    fprintf(stderr, "ssh_command: %s: error %d (%s)\n", what, code, name);
}

/* Logs in, runs the command and prints its output; 0 when all went well. */
static int runCommand(ProtocolSession* session, const char* command) {
    const int login = Login(session);
    if (login != 0) {
        /* A refusal (status 3: authentication failed, 4: host key rejected, ...) comes with
         * error 0; the script module's documentation lists the statuses. */
        char what[64];
        snprintf(what, sizeof what, "Login failed with status %d", login);
        report(what, GetLibLastError());
        return 1;
    }
    CmdResult* result = SendCmd(session, command, 0, 0, NULL, 0, NULL, 0.0f, NULL, 0);
    const int code = GetLibLastError();
    if (!result || code != LIBERR_NONE) { /* a record with an error: the output was unreadable */
        report("SendCmd failed", code);
        DelelteCmdResult(result);
        return 1;
    }
    /* The shell runs on a terminal: lines end with CR LF, as the terminal sent them. */
    fwrite(result->text, 1, (size_t)result->length, stdout);
    if (result->length > 0 && result->text[result->length - 1] != '\n') putchar('\n');
    DelelteCmdResult(result);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s [user@]host[:port] KEY_FILE COMMAND...\n", argv[0]);
        return 2;
    }
    /* [user@]host[:port]: no user, the local one; no port, the default of ssh. */
    char target[512];
    snprintf(target, sizeof target, "%s", argv[1]);
    char *host = target, *at = strrchr(target, '@');
    const char *user = NULL, *port = NULL;
    if (at) {
        *at = '\0';
        user = target;
        host = at + 1;
    } else {
        const struct passwd* me = getpwuid(getuid());
        user = me ? me->pw_name : NULL;
    }
    char* colon = strchr(host, ':');
    if (colon && colon == strrchr(host, ':')) { /* two or more: an IPv6 address alone */
        *colon = '\0';
        port = colon + 1;
    }
    const char* keyFile = strcmp(argv[2], "-") == 0 ? NULL : argv[2];

    char command[4096] = ""; /* the remaining arguments, one space apart */
    for (int i = 3; i < argc; ++i) {
        if (strlen(command) + strlen(argv[i]) + 2 > sizeof command) {
            fprintf(stderr, "ssh_command: the command is longer than %zu bytes\n", sizeof command - 2);
            return 2;
        }
        if (i > 3) strcat(command, " ");
        strcat(command, argv[i]);
    }

    if (InitializeLib() == 1) { /* no error code: the reason is in the script module's import */
        fprintf(stderr, "ssh_command: the library did not start (is its script module beside it?)\n");
        return 1;
    }
    /* No observer: this host never reads what arrives between commands (RecvCmdMsg).
     * Login order 1: the key first, then the password. */
    ProtocolSession* session = GetProtocolObject2("ssh", host, port, user, getenv("ZYPROTOCOL_PASSWORD"), NULL,
                                                  NULL, -1, NULL, 0, NULL, true, 1, keyFile, NULL);
    int status = 1;
    if (session) {
        status = runCommand(session, command);
        Destory(session);
    } else {
        report("GetProtocolObject2 failed", GetLibLastError());
    }
    UninitializeLib();
    return status;
}
