// A host of the reference script module as the build lays it out: ZYProtocolInterface.py and
// zy.dat copied beside the library into the test's folder, the library started.
#pragma once

#include <string>

#include "Harness.h"

namespace zytest {

inline std::string builtFolder() {
    const std::string library = ZY_LIBRARY_PATH;
    return library.substr(0, library.rfind('/'));
}

class ReferenceModule : public LibraryHost {
protected:
    void SetUp() override {
        LibraryHost::SetUp();
        for (const char* name : {"ZYProtocolInterface.py", "zy.dat"})
            writeFile(folder() + "/" + name, readFile(builtFolder() + "/" + name));
        load();
        ASSERT_EQ(lib.InitializeLib(), 0);
    }
    void TearDown() override {
        if (lib.UninitializeLib) lib.UninitializeLib();
        LibraryHost::TearDown();
    }
    ProtocolSession* open(const char* protocol, int port, const char* password) {
        const std::string portText = std::to_string(port);
        return lib.GetProtocolObject(protocol, "127.0.0.1", portText.c_str(), "admin", password, nullptr, nullptr,
                                     -1, nullptr, 0, nullptr, false);
    }
    std::string send(ProtocolSession* s, const char* command) {
        return take(lib.SendCmd(s, command, 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
    }
};

}  // namespace zytest
