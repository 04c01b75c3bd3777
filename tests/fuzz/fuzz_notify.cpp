// The arguments of "notify", built from the fuzzer's bytes: positional and keyword, of any type,
// with handles of live sessions, of ended ones and made up. It answers 0 or 1 or raises; received
// text lands only in the session it names.
#include <cstdint>
#include <string>

#include "FuzzHost.h"
#include "QuietSessionScript.h"

namespace {

const std::string kScript = std::string(zyfuzz::kValueGrammar) + zytest::kQuietSessionScript + R"PY(
# The quiet script's observer and Destroy, keeping the handles of live and ended sessions.
live = []
ended = []

def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    live.append(handle)
    return 0

def Destroy(S):
    live.remove(S[0].handle)
    ended.append(S[0].handle)
    return 0

def _handle(item):
    # Small ints pick a live or an ended handle; anything else is given as it is.
    if isinstance(item, int) and not isinstance(item, bool) and 0 <= item < 8:
        pool = live if item < 4 else ended
        return pool[item % len(pool)] if pool else item
    return item

def SendRawCmd(S, command):
    items = values(bytes.fromhex(command.decode()))
    keywords = {}
    if items and isinstance(items[-1], list) and len(items[-1]) % 2 == 0:
        pairs = items.pop()
        keywords = {str(pairs[i]): pairs[i + 1] for i in range(0, len(pairs), 2)}
    if items:
        items[0] = _handle(items[0])
    try:
        answer = ZYProtocol.notify(*items, **keywords)
    except Exception:
        return 0
    if answer not in (0, 1):
        raise AssertionError('notify answered %r' % (answer,))
    return 0
)PY";

ProtocolSession* g_session = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zyfuzz::start(kScript.c_str());
    auto& lib = zyfuzz::lib();
    // Two ended sessions and two live ones for the handles the script picks.
    for (int i = 0; i < 4; ++i) {
        ProtocolSession* s =
            lib.GetProtocolObject("telnet", "h", "23", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, false);
        if (!s || lib.Login(s) != 0) zyfuzz::fail("no session");
        if (i < 2) lib.Destory(s);
        g_session = s;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& lib = zyfuzz::lib();
    const std::string text = zyfuzz::hex(data, size);
    if (lib.SendRawCmd(g_session, text.c_str()) != 0) zyfuzz::fail("notify misbehaved (see the script's error)");
    CmdResult* r = lib.RecvCmdMsg(g_session);
    zyfuzz::checkRecord(r);
    lib.DelelteCmdResult(r);
    return 0;
}
