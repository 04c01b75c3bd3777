#pragma once
// Conversion of Unicode text into the character set of the process locale (the "ANSI code
// page" of this platform). A character the set cannot represent becomes "?"; a NUL ends the text.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zy::platform {

// The character set of LC_CTYPE as it stands now (nl_langinfo(CODESET)).
std::string localeCharset();

// Converts `count` code points. Never fails: what cannot be converted becomes "?".
std::string toLocaleCharset(const uint32_t* codePoints, size_t count);

}  // namespace zy::platform
