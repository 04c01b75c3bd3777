#pragma once
// Conversion of Unicode text into the character set of the process locale (the "ANSI code
// page" of this platform). A character the set cannot represent becomes "?"; a NUL is a zero byte
// like any other character.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zy::platform {

// The character set of LC_CTYPE as it stands now (nl_langinfo(CODESET)).
std::string localeCharset();

// Fixes the character set conversions use: the one of the locale the runtime started in, which
// stays in force after the host's own locale is put back. An empty name follows LC_CTYPE again.
void pinCharset(const std::string& charset);
// The pinned character set, or localeCharset() when none is pinned.
std::string conversionCharset();

// The host's LC_CTYPE (the locale category and the environment variable), taken before the
// runtime starts and put back after it started.
class LocaleSnapshot {
public:
    LocaleSnapshot();
    void restore() const;

private:
    std::string category_;
    bool hadVariable_ = false;
    std::string variable_;
};

// Converts `count` code points. Never fails: what cannot be converted becomes "?".
std::string toLocaleCharset(const uint32_t* codePoints, size_t count);

}  // namespace zy::platform
