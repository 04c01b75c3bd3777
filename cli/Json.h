// JSON output for scripts: texts as JSON strings (bytes that are not UTF-8 become U+FFFD).
#pragma once

#include <string>

namespace zycli {

std::string jsonString(const std::string& text);

}  // namespace zycli
