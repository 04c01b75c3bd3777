// Login parameter blocks and the text arguments of the exports, built from the fuzzer's bytes:
// counts, NULL entries, long and empty texts, texts that are not valid in the locale's character
// set. Every call must answer with a value it documents.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzHost.h"
#include "QuietSessionScript.h"

namespace {

// SendCmd joins the command, the line end and both lists into one answer, so the fuzzed texts also
// come back through the record that checkRecord inspects. b''.join raises for an item that is not
// bytes-like, such as None.
const std::string kScript = std::string(zytest::kQuietSessionScript) + R"PY(
def SendCmd(O, S, command, i1, i2, list1, line_end, real, list2):
    O.append(command + line_end + b''.join(list1) + b''.join(list2))
    return 0

def Cd(S, O, path):
    O.append(path)
    return 0
)PY";

// Reads the fuzzer's bytes in order; past the end, zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Zeros past the end let a short input still fill the whole block: text() then gives null and
    // number() gives 0.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // The byte is read as signed, giving -128 to 127, so 0xFF becomes -1.
    int number() { return static_cast<int8_t>(byte()); }
    // A text, or null; kept alive by the reader.
    const char* text() {
        const uint8_t tag = byte();
        // A null text uses up only its tag byte; any other text also takes a length byte and that
        // many characters.
        if (tag % 8 == 0) return nullptr;
        std::string t;
        const size_t length = byte();
        // Setting the low bit makes a zero byte 1 and turns 'b' (0x62) into 'c' (0x63).
        for (size_t i = 0; i < length; ++i) t += static_cast<char>(byte() | 1);  // no NUL inside
        if (tag % 8 == 7) t = std::string(70000, 'x') + t;                      // long
        texts_.push_back(t);
        return texts_.back().c_str();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<std::string> texts_{};

public:
    // Reserved up front: the pointers handed out stay valid.
    void reserve() { texts_.reserve(256); }
};

// The index is taken modulo 9 below, so that number must follow the length of this list.
const char* kProtocols[] = {"ssh", "telnet", "ftp", "sftp", "mml", "wmi", "SSH", "", "gopher"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zyfuzz::start(kScript.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& lib = zyfuzz::lib();
    Reader in(data, size);
    in.reserve();
    LoginParams params{};
    // The version is 1 unless the selecting byte is a multiple of five, so most byte values get
    // past a check that wants 1. An empty input gives version 0.
    params.version = in.byte() % 5 == 0 ? in.number() : 1;
    params.protocol = in.byte() % 4 == 0 ? in.text() : kProtocols[in.byte() % 9];
    params.host = in.text();
    params.port = in.text();
    params.username = in.text();
    params.password = in.text();
    params.loginorder = in.number();
    params.sshkeyfile = in.text();
    params.sshkeypwd = in.text();
    params.suusername = in.text();
    params.supassword = in.text();
    params.nMultihopRouteID = in.number();
    params.strPluginName = in.text();
    RouteHop hops[8];
    RouteHop* hopPointers[8];
    // The remainder keeps the sign, so the count runs from -8 to 8: negative counts are tried, but
    // none exceeds the eight entries. All eight are filled whatever the count is.
    params.routeHopCount = in.number() % 9;
    for (int i = 0; i < 8; ++i) {
        // Braced initialisers are evaluated left to right, so a hop takes its four texts and then
        // its number from the input in that order.
        hops[i] = RouteHop{in.text(), in.text(), in.text(), in.text(), in.number()};
        hopPointers[i] = in.byte() % 5 == 0 ? nullptr : &hops[i];
    }
    params.routeHops = in.byte() % 7 == 0 ? nullptr : hopPointers;
    SuCredential credentials[8];
    SuCredential* credentialPointers[8];
    params.suCount = in.number() % 9;
    for (int i = 0; i < 8; ++i) {
        credentials[i] = SuCredential{in.text(), in.text()};
        credentialPointers[i] = in.byte() % 5 == 0 ? nullptr : &credentials[i];
    }
    params.suList = in.byte() % 7 == 0 ? nullptr : credentialPointers;

    ProtocolSession* s = lib.GetProtocolObjectEx(in.byte() % 11 == 0 ? nullptr : &params);
    const int code = lib.GetLibLastError();
    // LIBERR_NONE is accepted with a null session because a script that refuses to create one
    // leaves code 0.
    if (!s && code != LIBERR_NONE && code != LIBERR_BAD_PROTOCOL && code != LIBERR_BAD_PARAM_VERSION &&
        code != LIBERR_SCRIPT_FAILED && code != LIBERR_NOT_INITIALIZED)
        zyfuzz::fail("GetProtocolObjectEx gave an unexpected code");
    if (!s) return 0;
    if (lib.Login(s) == 0) {
        const char* list[4] = {in.text(), in.text(), in.text(), in.text()};
        // Counts run from -4 to 4 to match the four list entries. Each list pointer is chosen
        // separately, so a null list can come with a non-zero count.
        const int count1 = in.number() % 5, count2 = in.number() % 5;
        CmdResult* r = lib.SendCmd(s, in.text(), in.number(), in.number(), in.byte() % 3 ? list : nullptr, count1,
                                   in.text(), 0.25f, in.byte() % 3 ? list : nullptr, count2);
        zyfuzz::checkRecord(r);
        lib.DelelteCmdResult(r);
        r = lib.Cd(s, in.text());
        zyfuzz::checkRecord(r);
        lib.DelelteCmdResult(r);
        r = lib.RecvCmdMsg(s);
        zyfuzz::checkRecord(r);
        lib.DelelteCmdResult(r);
    }
    // The session is ended whether or not the login succeeded, so sessions do not pile up over the
    // run.
    lib.Destory(s);
    return 0;
}
