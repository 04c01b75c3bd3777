// Remote text as a terminal shows it: a name or a listing cannot move the cursor, change the
// screen or fake a line of its own.
#pragma once

#include <string>

namespace zycli {

enum class LineBreaks { Escaped, Kept };

// `text` with every control character as a visible escape: \r, \n, \t, \\ for a backslash, \xHH
// for the other C0 controls, DEL and a byte 0x80-0x9F outside UTF-8, \uHHHH for the C1 controls
// written in UTF-8. With LineBreaks::Kept a line feed stays one (the separator of a text's lines).
std::string shown(const std::string& text, LineBreaks lineBreaks = LineBreaks::Escaped);

// Whether standard output is a terminal: only there is remote text escaped.
bool stdoutIsTerminal();

}  // namespace zycli
