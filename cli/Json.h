// JSON output for scripts: texts as JSON strings (bytes that are not UTF-8 become U+FFFD).
#pragma once

#include <string>

namespace zycli {

std::string jsonString(const std::string& text);

// The length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8Length(const std::string& text, size_t i);

}  // namespace zycli
