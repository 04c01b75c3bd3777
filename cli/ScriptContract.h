// The functions a script module provides and the number of positional arguments the library
// passes each (tests/host/script_contract_test.cpp holds this against the library's calls).
#pragma once

namespace zycli {

struct ContractFunction {
    const char* name;
    int arguments;
    bool required;  // destorySingletone is called only when present
};

inline constexpr ContractFunction kScriptContract[] = {
    {"GetProtocolObject", 4, true},  {"SetProtocolObjectObserver", 2, true},
    {"Login", 1, true},              {"SendCmd", 9, true},
    {"SendRawCmd", 2, true},         {"Destroy", 1, true},
    {"Ascii", 2, true},              {"Binary", 2, true},
    {"Pwd", 2, true},                {"GetDefaultOutputDir", 2, true},
    {"System", 2, true},             {"Cd", 3, true},
    {"Dir", 3, true},                {"Ls", 3, true},
    {"Mkdir", 3, true},              {"Help", 3, true},
    {"RemoteHelp", 3, true},         {"SendCmd4ftpSftp", 3, true},
    {"Delete", 3, true},             {"Rmdir", 3, true},
    {"IsPathExist", 3, true},        {"Get", 4, true},
    {"Put", 4, true},                {"Rename", 4, true},
    {"List", 3, true},               {"GetHttpObject", 6, true},
    {"GetFileSize", 2, true},        {"GetDownloadSize", 2, true},
    {"Download", 3, true},           {"StopDownload", 1, true},
    {"DestroyHttpObj", 1, true},     {"destorySingletone", 0, false},
};

}  // namespace zycli
