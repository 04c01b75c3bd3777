// The library exports exactly its interface: the functions of the header and the module entry point.
#include <fstream>
#include <set>
#include <sstream>

#include "Harness.h"

using namespace zytest;

TEST(Symbols, ExactlyTheInterfaceIsExported) {
    ProcessResult r = runProcess({"nm", "-D", "--defined-only", ZY_LIBRARY_PATH});
    ASSERT_EQ(r.status, 0) << r.output;
    std::set<std::string> exported;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) exported.insert(name);
    }
    std::set<std::string> expected = {"PyInit_ZYProtocol"};
#define ZY_EXPORT(name) expected.insert(#name);
#include "ExportList.h"
#undef ZY_EXPORT
    // The list is written from the header by the build: it has one name per declaration there.
    std::ifstream header(std::string(ZY_SOURCE_DIR) + "/interface/ZYProtocol.h");
    size_t declarations = 0;
    for (std::string line; std::getline(header, line);) declarations += line.rfind("ZY_API ", 0) == 0;
    EXPECT_EQ(expected.size(), declarations + 1);
    EXPECT_EQ(exported, expected);
}
