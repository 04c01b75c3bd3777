#include "Shown.h"

#include <unistd.h>

#include <cstdio>

#include "Json.h"

namespace zycli {

std::string shown(const std::string& text, LineBreaks lineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (c == '\n' && lineBreaks == LineBreaks::Kept) {
            out += '\n';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                // U+0080-U+009F: the C1 controls (CSI among them) some terminals obey in UTF-8.
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
                out += escaped;
            } else if (length > 0) {
                out.append(text, i, length);
            } else if (c < 0xA0) {
                // A lone byte 0x80-0x9F: a C1 control on an 8-bit terminal.
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);  // another charset's letter: shown as the terminal reads it
            }
            i += length > 0 ? length : 1;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace zycli
