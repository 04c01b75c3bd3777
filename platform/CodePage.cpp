/*
 * Turns UTF-32 code points into bytes of the pinned character set, or of the current LC_CTYPE set
 * when none is pinned. The name is looked up for each conversion, which then takes one of three
 * routes: a hand-written encoder for UTF-8, the thread's cached iconv descriptor for other sets,
 * or plain ASCII with "?" when iconv cannot open the set. Threads share the pinned name under one
 * mutex, while descriptors are per thread, so converting needs no lock. LocaleSnapshot separately
 * saves and restores LC_CTYPE.
 */
#include "platform/CodePage.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>

namespace zy::platform {

namespace {

// One converter per thread, reopened when the locale's character set changes.
struct ThreadConverter {
    std::string charset;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    ~ThreadConverter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    iconv_t get(const std::string& wanted) {
        // A failed open leaves `cd` at -1, so the next call tries again even for the same name.
        if (cd != reinterpret_cast<iconv_t>(-1) && charset == wanted) return cd;
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        charset = wanted;
        cd = iconv_open(wanted.c_str(), "UTF-32LE");
        return cd;
    }
};

bool isUtf8(const std::string& charset) {
    return strcasecmp(charset.c_str(), "UTF-8") == 0 || strcasecmp(charset.c_str(), "UTF8") == 0;
}

// Appends one to four bytes by range. U+20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02,
// 0x80|0x2C, giving E2 82 AC. Values from 0x110000 up become "?".
void appendUtf8(std::string& out, uint32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) {  // a lone surrogate has no encoding
        out.push_back('?');
    } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back('?');
    }
}

}  // namespace

std::string localeCharset() {
    const char* cs = nl_langinfo(CODESET);
    return cs && *cs ? cs : "ANSI_X3.4-1968";
}

namespace {
// Never destroyed: a conversion may run on another thread while the process exits.
struct Pinned {
    std::mutex mutex;
    std::string charset;
};
Pinned& pinned() {
    static auto* instance = new Pinned();
    return *instance;
}
}  // namespace

void pinCharset(const std::string& charset) {
    Pinned& p = pinned();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.charset = charset;
}

std::string conversionCharset() {
    {
        Pinned& p = pinned();
        std::lock_guard<std::mutex> lock(p.mutex);
        // The returned copy is made while the lock is still held, so a concurrent pinCharset
        // cannot change the text under it.
        if (!p.charset.empty()) return p.charset;
    }
    return localeCharset();
}

LocaleSnapshot::LocaleSnapshot() {
    // The text setlocale returns may be overwritten by a later setlocale call, hence the copy.
    if (const char* current = setlocale(LC_CTYPE, nullptr)) category_ = current;
    if (const char* value = getenv("LC_CTYPE")) {
        // Kept apart from the value so that restore() can tell a variable set to empty text from
        // one that was unset.
        hadVariable_ = true;
        variable_ = value;
    }
}

void LocaleSnapshot::restore() const {
    if (!category_.empty()) setlocale(LC_CTYPE, category_.c_str());
    if (hadVariable_)
        setenv("LC_CTYPE", variable_.c_str(), 1);
    else
        unsetenv("LC_CTYPE");
}

std::string toLocaleCharset(const uint32_t* codePoints, size_t count) {
    const size_t length = count;
    std::string out;
    out.reserve(length);
    const std::string charset = conversionCharset();
    if (isUtf8(charset)) {
        for (size_t i = 0; i < length; ++i) appendUtf8(out, codePoints[i]);
        return out;
    }
    thread_local ThreadConverter converter;
    iconv_t cd = converter.get(charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (size_t i = 0; i < length; ++i) out.push_back(codePoints[i] < 0x80 ? static_cast<char>(codePoints[i]) : '?');
        return out;
    }
    // The descriptor is reused between calls; this returns it to its initial shift state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // One character at a time, so that an unconvertible one is replaced and the rest go on.
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = codePoints[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // The descriptor was opened for UTF-32LE, so the bytes are laid out low first whatever the
        // host order: 0x20AC becomes AC 20 00 00.
        unsigned char le[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                               static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
        char buffer[16];
        char* in = reinterpret_cast<char*>(le);
        size_t inLeft = sizeof le;
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            // Clears any state the failed conversion left, so the next character starts fresh.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            out.push_back('?');
        } else {
            out.append(buffer, outPtr);
        }
    }
    return out;
}

}  // namespace zy::platform
