#pragma once
// What every fuzz target shares: the library copied into a fresh folder with a script module,
// loaded once, started once, and left running until the process ends.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "LibraryLoader.h"
#include "ZYProtocol.h"

namespace zyfuzz {

using zytest::Exports;

inline Exports& lib() {
    static Exports exports;
    return exports;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz host: %s\n", what);
    std::abort();
}

// Copies the library next to `script` in a new folder, loads and starts it.
inline void start(const char* script) {
    const char* tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/zyfuzz.XXXXXX";
    if (!mkdtemp(folder.data())) fail("no folder");
    {
        std::ifstream in(ZY_LIBRARY_PATH, std::ios::binary);
        std::ofstream out(folder + "/ZYProtocol.so", std::ios::binary);
        out << in.rdbuf();
        std::ofstream module(folder + "/ZYProtocolInterface.py");
        module << script;
    }
    setenv("PYTHONMALLOC", "malloc", 1);
    std::string error;
    if (!zytest::loadLibrary(folder + "/ZYProtocol.so", 0, lib(), error) || !error.empty()) fail(error.c_str());
    if (lib().InitializeLib() != 0) fail("the library did not start");
    // The folder goes; the loaded library and the imported module stay.
    std::remove((folder + "/ZYProtocol.so").c_str());
    std::remove((folder + "/ZYProtocolInterface.py").c_str());
    std::system(("rm -rf '" + folder + "'").c_str());
}

inline std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A record the library hands over must be whole: its text ends where its length says.
inline void checkRecord(const CmdResult* r) {
    if (!r) return;
    if (r->length < 0 || !r->text || r->text[r->length] != '\0') fail("a malformed record");
}

// Builds Python values from bytes: the grammar the script-side targets share.
inline const char kValueGrammar[] = R"PY(
import struct

class Raises:
    """An object whose conversions raise."""
    def __init__(self, which):
        self.which = which
    def __len__(self):
        raise ValueError('len')
    def __index__(self):
        if self.which & 1:
            raise OverflowError('index')
        return 1 << 70
    def __bytes__(self):
        raise TypeError('bytes')
    def __int__(self):
        raise ValueError('int')
    def __float__(self):
        raise ValueError('float')

def value(data, at=0, depth=0):
    """A value and where the next one starts."""
    if at >= len(data):
        return None, at
    tag, at = data[at], at + 1
    size = data[at] if at < len(data) else 0
    kind = tag % 10
    if kind == 0:
        return None, at
    if kind == 1:
        return bool(tag & 16), at
    if kind == 2:
        chunk = data[at + 1:at + 1 + size]
        return int.from_bytes(chunk, 'little', signed=bool(tag & 16)), at + 1 + size
    if kind == 3:
        chunk = (data[at:at + 8] + bytes(8))[:8]
        return struct.unpack('<d', chunk)[0], at + 8
    if kind == 4:
        return bytes(data[at + 1:at + 1 + size]) * (1 + (tag >> 5) * 300), at + 1 + size
    if kind == 5:
        chunk = data[at + 1:at + 1 + 3 * size]
        points = [int.from_bytes(chunk[i:i + 3], 'little') % 0x110000 for i in range(0, len(chunk) - 2, 3)]
        return ''.join(map(chr, points)), at + 1 + 3 * size
    if kind == 6 and depth < 6:
        items = []
        at += 1
        for _ in range(size % 12):
            item, at = value(data, at, depth + 1)
            items.append(item)
        return items, at
    if kind == 7:
        return Raises(tag >> 4), at
    if kind == 8:
        return (1 << (size * 8)) * (-1 if tag & 16 else 1), at + 1
    return (tag, size), at + 1

def values(data):
    out, at = [], 0
    while at < len(data) and len(out) < 64:
        item, at = value(data, at)
        out.append(item)
    return out
)PY";

}  // namespace zyfuzz
