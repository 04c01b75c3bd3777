// zyprotocol check-script DIR: imports the script module in DIR as the library does, in a Python
// process of its own, and reports every function of the contract that is missing or cannot take
// the arguments the library passes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "ScriptContract.h"

namespace zycli {

namespace {

// argv: DIR, "json" or "text", then NAME:ARGUMENTS:REQUIRED for every function of the contract.
constexpr const char* kChecker = R"PY(
import inspect, json, os, sys, traceback, types
folder, form, contract = sys.argv[1], sys.argv[2], [a.split(":") for a in sys.argv[3:]]
sys.argv = [os.path.join(folder, "ZYProtocolInterface.py")]
sys.path[:0] = [folder, os.path.join(folder, "zy.dat")]
notify = types.ModuleType("ZYProtocol")
notify.notify = lambda *args: 0
sys.modules["ZYProtocol"] = notify
problems, failure = [], None
try:
    import ZYProtocolInterface as module
except BaseException:
    failure = traceback.format_exc()
if failure is None:
    for name, count, required in contract:
        count = int(count)
        function = getattr(module, name, None)
        if function is None:
            if required == "1":
                problems.append(f"missing: {name} (the library passes {count} arguments)")
            continue
        if not callable(function):
            problems.append(f"not callable: {name}")
            continue
        try:
            signature = inspect.signature(function)
        except (TypeError, ValueError):
            continue  # no signature to read (a builtin): it is called and judged then
        try:
            signature.bind(*range(count))
        except TypeError:
            problems.append(f"wrong arguments: {name}{signature} cannot take the {count} the library passes")
where = getattr(sys.modules.get("ZYProtocolInterface"), "__file__", None)
if form == "json":
    print(json.dumps({"module": where, "complete": failure is None and not problems,
                      "import_error": failure, "problems": problems}))
elif failure is not None:
    print(f"the import of ZYProtocolInterface from {folder} failed:\n{failure}", end="")
else:
    for problem in problems:
        print(problem)
    checked = sum(1 for _, _, required in contract if required == "1")
    print(f"{where}: " + (f"{len(problems)} problem(s)" if problems else f"complete ({checked} functions)"))
sys.exit(0 if failure is None and not problems else 1)
)PY";

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::vector<OptionRow>& checkOptions() {
    static const std::vector<OptionRow> rows = {{"help", 'h', nullptr, "show this help"}};
    return rows;
}

}  // namespace

// Runs the checker as a child process that writes to this one's output, so a module that crashes
// during import does not take the tool down. Wrong usage and a wrong folder are answered before
// anything is started; after that the child's status decides.
int runCheckScript(int argc, char** argv, const Global& global) {
    Options options;
    if (auto error = parseOptions(argc, argv, checkOptions(), 0, options)) return usageError(*error, "check-script");
    // Help works without a folder and answers kExitOk; no folder, or two, prints the same text but
    // answers kExitUsage.
    if (options.has("help") || options.positional().size() != 1) {
        std::printf("usage: zyprotocol check-script DIR\n\n"
                    "Imports ZYProtocolInterface from DIR (DIR and DIR/zy.dat first on the module search\n"
                    "path, a stand-in ZYProtocol module for notify) with %s, the Python the library\n"
                    "embeds, and prints every function the library calls that is missing, is not callable\n"
                    "or cannot take the arguments the library passes, or the traceback of a failed import.\n"
                    "Exit status 0 when the module is complete, 1 otherwise.\n",
                    ZY_PYTHON_EXECUTABLE);
        return options.has("help") ? kExitOk : kExitUsage;
    }
    const std::string folder = options.positional()[0];
    struct stat st{};
    // stat follows links, so a link to a folder is accepted. Testing here keeps a mistyped path
    // from showing up as a failed import.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return report({folder + " is not a folder", kExitUsage}, global);
    }
    // After -c the checker finds the folder in sys.argv[1], the form in [2] and the contract from
    // [3] on, so this order is fixed. -B keeps Python from writing bytecode files into the folder.
    std::vector<std::string> args = {ZY_PYTHON_EXECUTABLE, "-B", "-c", kChecker, folder, global.json ? "json" : "text"};
    for (const ContractFunction& f : kScriptContract) {
        // A required function f with three arguments becomes "f:3:1". An optional one ends in 0:
        // it may be absent, but is checked when present.
        args.push_back(std::string(f.name) + ":" + std::to_string(f.arguments) + ":" + (f.required ? "1" : "0"));
    }
    std::vector<char*> argvOut;
    // These pointers lead into the strings of args, which must not change or move before execv has
    // read them.
    for (std::string& a : args) argvOut.push_back(a.data());
    argvOut.push_back(nullptr);
    // Text still buffered here would otherwise come out after the child's, which goes to the same
    // descriptor.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return report({"cannot start " + std::string(ZY_PYTHON_EXECUTABLE), kExitNoStart}, global);
    if (child == 0) {
        execv(argvOut[0], argvOut.data());
        std::perror(argvOut[0]);
        // Reached only when execv failed. _exit leaves the buffers and exit handlers copied from
        // the parent alone.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The checker ends with 0 or 1. Death by a signal, or a higher status such as the 127 above,
    // means there is no verdict to pass on.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return report({"the check itself failed (" + std::string(ZY_PYTHON_EXECUTABLE) + ")", kExitNoStart}, global);
    }
    return WEXITSTATUS(status);
}

}  // namespace zycli
