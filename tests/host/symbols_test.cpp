// The library exports exactly its interface: the forty functions and the module entry point.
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
    EXPECT_EQ(expected.size(), 41u);
    EXPECT_EQ(exported, expected);
}
