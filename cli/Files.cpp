// zyprotocol ftp|sftp: one file command on a logged-in session, driven by one table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Commands.h"
#include "Connection.h"
#include "Interrupt.h"
#include "Json.h"
#include "Progress.h"
#include "Shown.h"

namespace zycli {

namespace {

using TextCommand = CmdResult* (*)(ProtocolSession*, const char*);
using PlainCommand = CmdResult* (*)(ProtocolSession*);
using YesNoCommand = bool (*)(ProtocolSession*, const char*);
using TwoPathCommand = bool (*)(ProtocolSession*, const char*, const char*);

// Picks the branch of runRow: how the command is called, what counts as failure and how the result
// is printed.
enum class Kind { Plain, Text, YesNo, TwoPaths, Listing, Transfer };

// One command of the table. Plain, Text, YesNo and TwoPaths rows must set the matching function
// pointer, since runRow calls it. Listing rows leave them all null because runRow calls List
// itself, and transfer chooses between Get and Put by the row's name.
struct FileCommandRow {
    const char* name;
    Kind kind;
    // Counts what follows the target and the command name. runFiles enforces both limits before it
    // connects, and later code indexes the arguments without checking again.
    int minArgs, maxArgs;
    const char* arguments;
    const char* help;
    PlainCommand plain;
    TextCommand text;
    YesNoCommand yesNo;
    TwoPathCommand twoPaths;
    bool oneName = false;  // the text is one path, not lines: a line break in it is escaped too
};

// The help text, the command lookup and the argument check all read this table, so a command of an
// existing kind needs only a new row. A TwoPaths row must keep minArgs at 2, because runRow reads
// the second argument unconditionally.
constexpr FileCommandRow kFileCommands[] = {
    {"pwd", Kind::Plain, 0, 0, "", "the current remote folder", Pwd, nullptr, nullptr, nullptr, true},
    {"cd", Kind::Text, 1, 1, "FOLDER", "change folder (for this session) and print the new one", nullptr, Cd,
     nullptr, nullptr, true},
    {"ls", Kind::Text, 0, 1, "[FOLDER]", "names, one per line", nullptr, Ls, nullptr, nullptr},
    {"dir", Kind::Text, 0, 1, "[FOLDER]", "the server's long listing", nullptr, Dir, nullptr, nullptr},
    {"list", Kind::Listing, 0, 1, "[PATH]", "entries as a table (--json: records)", nullptr, nullptr, nullptr,
     nullptr},
    {"mkdir", Kind::Text, 1, 1, "FOLDER", "make a folder", nullptr, Mkdir, nullptr, nullptr, true},
    {"rmdir", Kind::YesNo, 1, 1, "FOLDER", "remove an empty folder", nullptr, nullptr, RmDir, nullptr},
    {"rm", Kind::YesNo, 1, 1, "FILE", "remove a file", nullptr, nullptr, Delete, nullptr},
    {"exists", Kind::YesNo, 1, 1, "PATH", "exit status 0 when PATH exists, 1 when not", nullptr, nullptr, IsPathExist,
     nullptr},
    {"rename", Kind::TwoPaths, 2, 2, "FROM TO", "rename or move", nullptr, nullptr, nullptr, Rename},
    {"get", Kind::Transfer, 1, 2, "REMOTE [LOCAL]", "download a file, with progress", nullptr, nullptr, nullptr, Get},
    {"put", Kind::Transfer, 1, 2, "LOCAL [REMOTE]", "upload a file, with progress", nullptr, nullptr, nullptr, Put},
    {"raw", Kind::Text, 1, 1, "LINE", "a protocol command line (ftp)", nullptr, SendCmd4ftpsftp, nullptr, nullptr},
    {"system", Kind::Plain, 0, 0, "", "the server's system type (ftp)", System, nullptr, nullptr, nullptr},
    {"help", Kind::Text, 0, 1, "[TOPIC]", "the script module's help", nullptr, Help, nullptr, nullptr},
    {"remote-help", Kind::Text, 0, 1, "[TOPIC]", "the server's help (ftp)", nullptr, RemoteHelp, nullptr, nullptr},
};

// The lambda runs once, on the first call, to extend a copy of the connection options; the shared
// rows stay unchanged.
const std::vector<OptionRow>& fileOptions() {
    static const std::vector<OptionRow> rows = [] {
        std::vector<OptionRow> own = connectionOptions();
        own.push_back({"help", 'h', nullptr, "show this help"});
        return own;
    }();
    return rows;
}

// "a/b.txt" gives "b.txt" and a path without a slash comes back whole. A path that ends in a slash
// gives an empty name.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result can always be opened or listed
// as a folder.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty when the path does not resolve, for example because it does not exist.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The progress of a transfer that runs in this process, read from its open files: a download
// grows a file the script module opened for writing in the local folder, an upload moves the
// read offset of the local file.
class LocalFileProbe {
public:
    // Both cases need a resolved path, because the links under /proc/self/fd show absolute ones.
    // For a download the folder is resolved, since the file itself may not exist yet.
    LocalFileProbe(bool download, const std::string& local)
        : download_(download), folder_(realPath(download ? folderOf(local) : local)) {}

    // Walks this process's open descriptors and returns the largest matching figure, or -1 when
    // none matches, as before the transfer has opened its file. It never touches the session, so
    // it can run while another thread is using it.
    long long done() {
        DIR* fds = opendir("/proc/self/fd");
        if (!fds) return -1;
        long long best = -1;
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            const std::string fd = entry->d_name;
            char target[PATH_MAX];
            // readlink adds no terminating NUL, so the string is built from the returned length.
            const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string path(target, static_cast<size_t>(n));
            if (download_) {
                if (folderOf(path) != folder_) continue;
                struct stat st{};
                // Going through the descriptor's link measures the open file itself, even if its
                // name has changed meanwhile. The writable test leaves out files in the same
                // folder that are only being read.
                if (stat(("/proc/self/fd/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode) && writable(fd)) {
                    best = std::max<long long>(best, st.st_size);
                    // The interrupt handler may ask for partial() while this loop is running.
                    std::lock_guard<std::mutex> lock(partialMutex_);
                    partial_ = path;
                }
            } else if (path == folder_) {
                // An upload's file has its full size from the start, so the read offset shows how
                // much has been consumed.
                best = std::max(best, position(fd));
            }
        }
        closedir(fds);
        return best;
    }
    // The file a download writes under a temporary name, once seen (read from any thread).
    std::string partial() const {
        std::lock_guard<std::mutex> lock(partialMutex_);
        return partial_;
    }

private:
    // Returns what follows the field name, leading blank included, which the number parsers skip.
    // No such field, or a descriptor closed meanwhile, gives an empty string.
    static std::string fdinfo(const std::string& fd, const char* field) {
        std::ifstream in("/proc/self/fdinfo/" + fd);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field, 0) == 0) return line.substr(std::strlen(field));
        }
        return "";
    }
    static bool writable(const std::string& fd) {
        // The kernel prints the flags in octal, hence base 8. An empty field parses as 0, which
        // equals O_RDONLY, so a descriptor that has vanished counts as not writable.
        const long flags = std::strtol(fdinfo(fd, "flags:").c_str(), nullptr, 8);
        return (flags & O_ACCMODE) != O_RDONLY;
    }
    static long long position(const std::string& fd) { return std::atoll(fdinfo(fd, "pos:").c_str()); }

    bool download_;
    // For an upload this holds the resolved path of the local file, not a folder.
    std::string folder_;
    mutable std::mutex partialMutex_;
    std::string partial_;  // guarded by partialMutex_
};

// A negative size or mtime means unknown and is printed as "-" or null. link is empty for an entry
// that points nowhere else.
struct ListedEntry {
    std::string name, mode, link, exactSize;
    long long size;
    long long mtime;
};

// Takes over the linked list and frees every record, so the caller must not use first afterwards.
// Null gives an empty vector.
std::vector<ListedEntry> takeListing(FileObject* first) {
    std::vector<ListedEntry> entries;
    auto text = [](const char* t, int length) { return t ? std::string(t, static_cast<size_t>(length)) : std::string(); };
    for (FileObject* record = first; record;) {
        // Read before the record is deleted, since the pointer lives inside it.
        FileObject* next = record->next;
        ListedEntry e{text(record->text0, record->text0Length), text(record->text1, record->text1Length),
                      text(record->text5, record->text5Length), text(record->text4, record->text4Length),
                      record->number2, record->number3};
        // Sizes from 2 GiB on come as exact text only.
        if (!e.exactSize.empty()) e.size = std::atoll(e.exactSize.c_str());
        entries.push_back(e);
        DeleteFileObject(record);
        record = next;
    }
    return entries;
}

// With --json the names go out through jsonString and unknown numbers become null. Otherwise it
// prints aligned columns, and escapes text only when stdout is a terminal, so a pipe gets the
// names unchanged.
int printListing(const std::vector<ListedEntry>& entries, const std::string& path, const Global& global) {
    if (global.json) {
        std::string out = "{\"path\": " + jsonString(path) + ", \"entries\": [";
        for (size_t i = 0; i < entries.size(); ++i) {
            const ListedEntry& e = entries[i];
            out += (i ? ", " : "") + std::string("{\"name\": ") + jsonString(e.name) + ", \"mode\": " +
                   jsonString(e.mode) + ", \"size\": " + (e.size < 0 ? "null" : std::to_string(e.size)) +
                   ", \"mtime\": " + (e.mtime < 0 ? "null" : std::to_string(e.mtime)) +
                   (e.link.empty() ? "" : ", \"link\": " + jsonString(e.link)) + "}";
        }
        std::printf("%s]}\n", out.c_str());
        return kExitOk;
    }
    // The size column is at least 4 wide and grows to the longest number, which takes a pass over
    // the entries before the first line is printed.
    size_t sizeWidth = 4;
    for (const ListedEntry& e : entries) sizeWidth = std::max(sizeWidth, std::to_string(e.size).size());
    // A name holds any byte but '/' and NUL: on a terminal it must not draw or fake a line.
    const bool terminal = stdoutIsTerminal();
    const auto show = [terminal](const std::string& text) { return terminal ? shown(text) : text; };
    for (const ListedEntry& e : entries) {
        char when[32] = "-";
        if (e.mtime >= 0) {
            const time_t t = static_cast<time_t>(e.mtime);
            // Times are shown in UTC, so the same listing reads alike whatever the local time
            // zone.
            tm utc{};
            gmtime_r(&t, &utc);
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &utc);
        }
        std::printf("%-10s %*s  %-16s  %s%s\n", e.mode.empty() ? "-" : show(e.mode).c_str(),
                    static_cast<int>(sizeWidth), e.size < 0 ? "-" : std::to_string(e.size).c_str(), when,
                    show(e.name).c_str(), e.link.empty() ? "" : (" -> " + show(e.link)).c_str());
    }
    return kExitOk;
}

// Runs the blocking library call on a worker thread while this thread polls the probe and draws
// the bar. The session belongs to the worker until the join.
int transfer(ProtocolSession* s, const FileCommandRow& row, const std::vector<std::string>& args,
             const Global& global) {
    const bool download = std::strcmp(row.name, "get") == 0;
    // A missing second path becomes the bare file name: "get /pub/a.iso" writes a.iso in the
    // current local folder, and "put build/a.iso" uploads to a.iso in the login folder.
    const std::string remote = download ? args[0] : (args.size() > 1 ? args[1] : baseName(args[0]));
    const std::string local = download ? (args.size() > 1 ? args[1] : baseName(args[0])) : args[0];
    long long total = -1;
    if (download) {
        // The file's own entry; servers that list folders only give it in its folder's listing.
        for (const std::string& listed : {remote, folderOf(remote)}) {
            for (const ListedEntry& e : takeListing(List(s, listed.c_str()))) {
                // Entries whose mode starts with "d" are passed over, so a folder of that name
                // does not supply the size.
                if (e.name == baseName(remote) && e.mode.rfind('d', 0) != 0) total = e.size;
            }
            (void)GetLibLastError();
            // For /pub/a.iso the file itself is listed first and /pub only if that gave no size.
            // When both fail, total stays -1 and the transfer runs with an unknown total.
            if (total >= 0) break;
        }
    } else {
        struct stat st{};
        // An unreadable local path is reported here, before any upload starts.
        if (stat(local.c_str(), &st) != 0) {
            return report({"cannot read " + local + ": " + std::strerror(errno), kExitLocalFile}, global);
        }
        total = st.st_size;
    }
    LocalFileProbe probe(download, local);
    ProgressBar bar(baseName(download ? remote : local), stderrIsTerminal() && !global.json);
    // Only this flag is read while the worker runs. ok and code are plain variables and may be
    // read only after the join.
    std::atomic<bool> finished{false};
    bool ok = false;
    int code = 0;
    // The file commands cannot be stopped half-way: an interrupt removes what arrived and ends.
    OnInterrupt interrupt([&probe, download] {
        // Only a download leaves a local part to delete, and only once the probe has seen its
        // name.
        const std::string partial = download ? probe.partial() : std::string();
        if (!partial.empty()) unlink(partial.c_str());
        static const char line[] = "\nzyprotocol: interrupted; the transfer did not complete\n";
        (void)!write(STDERR_FILENO, line, sizeof line - 1);
        // Ends the process at once, without destructors and without waiting for the worker, which
        // may still be inside the library. The return below only satisfies the callback's type.
        _exit(kExitInterrupted);
        return false;
    });
    // The error code is fetched right after the call, in the same thread, before another library
    // call can change it.
    std::thread worker([&] {
        ok = download ? Get(s, remote.c_str(), local.c_str()) : Put(s, local.c_str(), remote.c_str());
        code = GetLibLastError();
        finished = true;
    });
    while (!finished) {
        const long long done = probe.done();
        // The figure is capped at the total, so the bar cannot pass its end when the file turns
        // out larger than listed.
        if (done >= 0) bar.update(total >= 0 ? std::min(done, total) : done, total);
        // About 20 updates a second; it also means a finished transfer is noticed within roughly
        // 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    if (!ok) return report(failureOf(std::string(row.name) + " " + (download ? remote : local) + " failed", code), global);
    struct stat st{};
    // A download reports the size found on disk and falls back to the listed one; an upload
    // reports the size measured before it started.
    const long long size = download ? (stat(local.c_str(), &st) == 0 ? st.st_size : total) : total;
    bar.update(size, size);
    bar.finish();
    if (global.json) {
        std::printf("{\"command\": %s, \"remote\": %s, \"local\": %s, \"bytes\": %lld, \"bytes_per_second\": %.0f}\n",
                    jsonString(row.name).c_str(), jsonString(remote).c_str(), jsonString(local).c_str(), size,
                    bar.averageRate());
    } else if (!stderrIsTerminal()) {
        // Printed only when stderr is no terminal, because otherwise the finished bar has already
        // told the user.
        std::printf("%s %s: %lld bytes\n", download ? "got" : "put", download ? local.c_str() : remote.c_str(), size);
    }
    return kExitOk;
}

// Runs every kind of command and turns the result into output and an exit status. The error code
// is read straight after each library call, before output or further calls.
int runRow(ProtocolSession* s, const FileCommandRow& row, const std::vector<std::string>& args, const Global& global) {
    // An omitted optional argument is passed on as an empty string, not as null.
    const char* first = args.empty() ? "" : args[0].c_str();
    const std::string what = std::string(row.name) + (args.empty() ? "" : " " + args[0]);
    switch (row.kind) {
        case Kind::Plain:
        case Kind::Text: {
            // The row's plain pointer decides between the two call forms. A result without text is
            // the failure case.
            std::optional<std::string> text = takeText(row.plain ? row.plain(s) : row.text(s, first));
            const int code = GetLibLastError();
            if (!text) return report(failureOf(what + " failed", code), global);
            if (global.json) {
                std::printf("{\"command\": %s, \"result\": %s}\n", jsonString(row.name).c_str(), jsonString(*text).c_str());
            } else {
                // The server's text: on a terminal its lines stay lines (a path's is escaped), and
                // nothing else in it controls the terminal.
                const std::string out = stdoutIsTerminal()
                                            ? shown(*text, row.oneName ? LineBreaks::Escaped : LineBreaks::Kept)
                                            : *text;
                // Written by length, so a NUL byte in the server's text does not cut it short.
                std::fwrite(out.data(), 1, out.size(), stdout);
                if (!out.empty() && out.back() != '\n') std::fputs("\n", stdout);
            }
            return kExitOk;
        }
        case Kind::YesNo:
        case Kind::TwoPaths: {
            const bool yes = row.yesNo ? row.yesNo(s, first) : row.twoPaths(s, first, args[1].c_str());
            const int code = GetLibLastError();
            // For exists, false with error code 0 is a valid answer, "no", and gives exit status
            // 1. For the other commands false is a failure whatever the code says.
            const bool isQuestion = row.yesNo == IsPathExist;
            if (!yes && (!isQuestion || code != 0)) return report(failureOf(what + " failed", code), global);
            if (global.json) {
                std::printf("{\"command\": %s, \"result\": %s}\n", jsonString(row.name).c_str(), yes ? "true" : "false");
            } else if (isQuestion) {
                std::puts(yes ? "yes" : "no");
            }
            return yes ? kExitOk : 1;
        }
        case Kind::Listing: {
            FileObject* records = List(s, first);
            const int code = GetLibLastError();
            // A null list with error code 0 is an empty folder and prints as an empty listing.
            if (!records && code != 0) return report(failureOf(what + " failed", code), global);
            return printListing(takeListing(records), first, global);
        }
        case Kind::Transfer:
            return transfer(s, row, args, global);
    }
    // Not reached for the kinds above; it gives the function a value on every path.
    return kExitUsage;
}

}  // namespace

// Checks everything that can be checked locally first, so a wrong command or argument count is
// reported before a password prompt or a connection.
int runFiles(const std::string& protocol, int argc, char** argv, const Global& global) {
    Options options;
    const char* name = protocol.c_str();
    if (auto error = parseOptions(argc, argv, fileOptions(), 2, options)) return usageError(*error, name);
    if (options.has("help") || options.positional().empty()) {
        std::string commands;
        for (const FileCommandRow& row : kFileCommands) {
            std::string left = std::string("  ") + row.name + " " + row.arguments;
            // Pads short entries to 24 characters so the help column lines up; longer ones are not
            // cut.
            if (left.size() < 24) left.resize(24, ' ');
            commands += left + row.help + "\n";
        }
        std::printf("usage: zyprotocol %s [OPTIONS] [USER@]HOST[:PORT] COMMAND [ARGUMENT...]\n\n"
                    "Logs in and runs one file command. Remote paths are taken from the login folder.\n\n"
                    "Commands:\n%s\nOptions:\n%s\n%s",
                    name, commands.c_str(), describeOptions(fileOptions()).c_str(), kCredentialsHelp);
        // Asking for help is a success, while giving no arguments prints the same text but counts
        // as a usage error.
        return options.has("help") ? kExitOk : kExitUsage;
    }
    const auto& positional = options.positional();
    if (positional.size() < 2) return usageError("needs a target and a command", name);
    const FileCommandRow* row = nullptr;
    for (const FileCommandRow& r : kFileCommands) {
        if (positional[1] == r.name) row = &r;
    }
    if (!row) return usageError("unknown command \"" + positional[1] + "\"", name);
    const std::vector<std::string> args(positional.begin() + 2, positional.end());
    if (static_cast<int>(args.size()) < row->minArgs || static_cast<int>(args.size()) > row->maxArgs) {
        return usageError(std::string(row->name) + " takes " + (*row->arguments ? row->arguments : "no arguments"),
                          name);
    }
    // Has to come before the library starts and the session opens, since it may set the
    // environment variables for host keys.
    auto connection = connectionFrom(protocol, positional[0], options);
    if (auto* error = std::get_if<std::string>(&connection)) return usageError(*error, name);
    // Declared before the session, so it is destroyed after it: the library outlives every object
    // made from it.
    LibraryRun library;
    if (library.failure()) return report(*library.failure(), global);
    auto opened = openSession(std::get<Connection>(connection), false);
    if (auto* failure = std::get_if<Failure>(&opened)) return report(*failure, global);
    return runRow(std::get<Session>(opened).get(), *row, args, global);
}

}  // namespace zycli
