#pragma once
// The library's fixed texts, kept in one place.
namespace zy::platform {
inline constexpr char kVersionText[] = "0.0.0.2";
inline constexpr char kScriptModuleName[] = "ZYProtocolInterface";
inline constexpr char kArchiveName[] = "zy.dat";
}  // namespace zy::platform
