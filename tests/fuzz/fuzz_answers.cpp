// The script's answers, built from the fuzzer's bytes, as the answer of a text command, a yes/no
// command, a listing and a file size: every conversion must refuse what it cannot read.
#include <cstdint>
#include <string>

#include "FuzzHost.h"
#include "QuietSessionScript.h"

namespace {

// The grammar comes first because _answer calls its values(). A definition further down replaces
// an earlier one of the same name when the module is imported. As an example, the payload bytes 02
// 01 05 reach _answer as "020105" and read as one little-endian integer, so the status is 5 and
// nothing is appended.
const std::string kScript = std::string(zyfuzz::kValueGrammar) + zytest::kQuietSessionScript + R"PY(
def _answer(O, text):
    # The first value is the status, the others are appended as the answer.
    items = values(bytes.fromhex(text.decode()))
    status = items.pop(0) if items else 0
    O.extend(items)
    return status

def SendCmd(O, S, command, *rest):
    return _answer(O, command)

def IsPathExist(S, O, path):
    return _answer(O, path)

def List(S, path, O):
    return _answer(O, path)

class Download:
    def __init__(self, url):
        self.url = url

def GetHttpObject(O, url, *rest):
    O.append(Download(url))
    return 0

def GetFileSize(H, O):
    return _answer(O, H[0].url)

def DestroyHttpObj(H):
    return 0
)PY";

ProtocolSession* g_telnet = nullptr;
ProtocolSession* g_ftp = nullptr;

}  // namespace

// The two sessions are opened once and shared by every input, so state the script or library keeps
// in them carries over from one input to the next.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zyfuzz::start(kScript.c_str());
    auto& lib = zyfuzz::lib();
    g_telnet = lib.GetProtocolObject("telnet", "h", "23", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, false);
    g_ftp = lib.GetProtocolObject("ftp", "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0, nullptr, false);
    if (!g_telnet || !g_ftp || lib.Login(g_telnet) != 0 || lib.Login(g_ftp) != 0) zyfuzz::fail("no sessions");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto& lib = zyfuzz::lib();
    // Hex keeps zero bytes in the payload from ending the C string early; the script turns it back
    // into bytes. The first byte only picks the case, so a one-byte input gives an empty text and
    // status 0.
    const std::string text = zyfuzz::hex(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            CmdResult* r = lib.SendCmd(g_telnet, text.c_str(), 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
            zyfuzz::checkRecord(r);
            lib.DelelteCmdResult(r);
            break;
        }
        case 1:
            lib.IsPathExist(g_ftp, text.c_str());
            break;
        case 2: {
            for (FileObject* f = lib.List(g_ftp, text.c_str()); f;) {
                // The link is read before the record is released, because f must not be touched
                // afterwards.
                FileObject* next = f->next;
                if (f->text0Length < 0 || f->text1Length < 0 || f->text4Length < 0 || f->text5Length < 0)
                    zyfuzz::fail("a record with a negative length");
                lib.DeleteFileObject(f);
                f = next;
            }
            break;
        }
        default: {
            // The payload travels as the URL: the script stores it in Download, and GetFileSize
            // decodes it from there.
            HttpObject* h = lib.GetHttpObject(text.c_str(), "", "", 0, 0);
            if (h) {
                lib.GetFileSize(h);
                lib.DestoryHttpObj(h);
            }
            break;
        }
    }
    // All four cases share this list of accepted codes. Any other code aborts the process, which
    // the fuzzer reports as a crash.
    const int code = lib.GetLibLastError();
    if (code != LIBERR_NONE && code != LIBERR_SCRIPT_FAILED && code != LIBERR_BAD_URL)
        zyfuzz::fail("an unexpected last error");
    return 0;
}
