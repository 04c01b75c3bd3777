/* An outside host, built against an installed library only: starts it, prints its version,
 * opens a session through the installed script module and stops it. */
#include <stdio.h>

#include "ZYProtocol.h"

int main(void) {
    char version[64] = {0};
    if (InitializeLib() != 0) return 1;
    GetLibVersion(version, sizeof version);
    /* The installed module answers wmi with its "unsupported" status: no session, no crash. */
    ProtocolSession* s = GetProtocolObject("wmi", "127.0.0.1", "135", "u", "p", NULL, NULL, -1, NULL, 0, NULL, false);
    printf("version %s session %s code %d\n", version, s ? "made" : "refused", GetLibLastError());
    return UninitializeLib() != 0 ? 0 : 2;
}
