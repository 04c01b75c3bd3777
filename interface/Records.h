#pragma once
// The records handed to the host, made from the library's own values, and the copies of the
// host's texts.
#include <optional>
#include <string>

#include "bridge/OwnedText.h"
#include "interface/ZYProtocol.h"
#include "session/SessionRegistry.h"

namespace zy::interface {

// A record that adopts the block; null (and LIBERR_SCRIPT_FAILED) without memory.
CmdResult* makeCmdResult(bridge::OwnedText text);
CmdResult* makeCmdResult(std::optional<bridge::OwnedText> text);

// A text argument: NULL is the empty text.
inline std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }
// A login value: NULL is absent.
inline std::optional<std::string> optionalText(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The registered session behind a handle, or null with LIBERR_BAD_HANDLE.
session::SessionRef lookUpSession(const ProtocolSession* handle);

}  // namespace zy::interface
