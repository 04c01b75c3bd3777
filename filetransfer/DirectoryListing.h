#pragma once
// A directory listing as the script gives it: entries of exactly ten elements.
#include <optional>
#include <string>
#include <vector>

#include "bridge/LastError.h"
#include "session/Session.h"

namespace zy::filetransfer {

// One accepted entry. A text member is present only when its element gave a non-empty text; it
// holds every byte of it, zero bytes included.
struct ListingEntry {
    std::optional<std::string> text0, text1, text4, text5;
    int number2 = 0, number3 = 0, number6 = 0;
    float real7 = 0, real8 = 0, real9 = 0;
};

// The accepted entries in the script's order; empty for an empty listing and every failure, with
// the code of the check or conversion that failed.
Outcome<std::vector<ListingEntry>> listDirectory(session::Session& session, const char* path);

}  // namespace zy::filetransfer
