// The table zyprotocol check-script judges modules by is what the library calls: every function
// in it is called, with the number of arguments it says.
#include <map>
#include <set>

#include "Harness.h"
#include "cli/ScriptContract.h"

using namespace zytest;

namespace {

// Builds a script with a recording function for every name in kScriptContract, so the test below
// can compare the library's calls with the table. Answering 0 reports success, and the two
// creating functions also append an object, without which the host would get no session to go on
// with. The closure made by _function() keeps its own name; a def placed directly in the loop
// would look up _name when called and record the last one.
std::string everyFunctionRecorded() {
    std::string names;
    for (const zycli::ContractFunction& f : zycli::kScriptContract) names += std::string("'") + f.name + "', ";
    return "import sys\n"
           "def _function(name):\n"
           "    def call(*args):\n"
           "        record(name, *args)\n"
           "        if name in ('GetProtocolObject', 'GetHttpObject'):\n"
           "            args[0].append(object())\n"
           "        return 0\n"
           "    return call\n"
           "for _name in [" + names + "]:\n"
           "    setattr(sys.modules[__name__], _name, _function(_name))\n";
}

}  // namespace

TEST_F(LibraryHost, EveryFunctionOfTheCheckedContractIsCalledWithItsArgumentCount) {
    writeScript(everyFunctionRecorded());
    load();
    ASSERT_EQ(lib.InitializeLib(), 0);
    // The observer stays enabled on this session, since registering it is a script call too and
    // SendRawCmd is refused without one.
    ProtocolSession* shell = lib.GetProtocolObject("ssh", "h", "22", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, false);
    ProtocolSession* files = lib.GetProtocolObject("ftp", "h", "21", "u", "p", nullptr, nullptr, -1, nullptr, 0,
                                                   nullptr, true);
    ASSERT_TRUE(shell && files);
    ASSERT_EQ(lib.Login(shell), 0);
    ASSERT_EQ(lib.Login(files), 0);
    lib.DelelteCmdResult(lib.SendCmd(shell, "c", 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
    lib.SendRawCmd(shell, "r");
    for (auto command : {lib.Ascii, lib.Binary, lib.Pwd, lib.GetDefaultOutputDir, lib.System})
        lib.DelelteCmdResult(command(files));
    for (auto command : {lib.Cd, lib.Dir, lib.Ls, lib.Mkdir, lib.Help, lib.RemoteHelp, lib.SendCmd4ftpsftp})
        lib.DelelteCmdResult(command(files, "p"));
    for (auto command : {lib.Delete, lib.RmDir, lib.IsPathExist}) command(files, "p");
    for (auto command : {lib.Get, lib.Put, lib.Rename}) command(files, "a", "b");
    lib.DeleteFileObject(lib.List(files, "p"));
    HttpObject* download = lib.GetHttpObject("http://h/f", "", "", 0, 0);
    ASSERT_NE(download, nullptr);
    lib.GetFileSize(download);
    lib.GetDownloadSize(download);
    lib.Download(download, "f", "");
    lib.StopDownload(download);
    lib.DestoryHttpObj(download);
    lib.Destory(shell);
    lib.Destory(files);
    // Shut-down comes before the record is read, so that the calls it makes are counted as well.
    ASSERT_NE(lib.UninitializeLib(), 0);

    // The set holds the distinct argument counts seen per name: a function called twice with 3
    // arguments gives {3}, one never called gives an empty set and fails.
    std::map<std::string, std::set<size_t>> counts;
    for (const Call& c : calls()) counts[c.name].insert(c.args.size());
    for (const zycli::ContractFunction& f : zycli::kScriptContract) {
        EXPECT_EQ(counts[f.name], std::set<size_t>{static_cast<size_t>(f.arguments)}) << f.name;
        // What is left after the loop was called without being in the table.
        counts.erase(f.name);
    }
    EXPECT_TRUE(counts.empty()) << "called but not in the table: " << counts.begin()->first;
}
