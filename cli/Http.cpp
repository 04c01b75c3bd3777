// zyprotocol http get: a download through the library's HTTP objects, with progress, stoppable
// with Ctrl-C (the part stays for --resume).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Commands.h"
#include "Interrupt.h"
#include "Json.h"
#include "Options.h"
#include "Progress.h"

namespace zycli {

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<OptionRow>& httpOptions() {
    static const std::vector<OptionRow> rows = {
        {"header", 'H', "'NAME: VALUE'", "an extra request header (repeatable)"},
        {"proxy", 0, "http://HOST:PORT", "go through this proxy"},
        {"timeout", 't', "SECONDS", "how long each read may wait (default: the module's)"},
        {"resume", 'C', nullptr, "continue the part an earlier download left"},
        {"sha256", 0, "HEX", "the file's SHA-256, checked before the file gets its name"},
        {"force", 'f', nullptr, "replace FILE when it exists (once the download is complete)"},
        {"help", 'h', nullptr, "show this help"},
    };
    return rows;
}

// Device and inode together identify a file whatever its name, which lets runHttp notice that a
// name now belongs to another file.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// A path that cannot be examined gives the default value, so it counts as not existing.
FileId idOf(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

// -1 when there is no such file or it cannot be examined.
long long sizeOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The 32-bit sizes the library answers: -1 unknown (or failed), -2 "4 GiB or more".
long long widen(int size) { return size < -2 ? static_cast<long long>(static_cast<unsigned>(size)) : size; }

}  // namespace

// Starts the download, then polls until FILE has been replaced, the user stops it or the library
// reports failure. Arguments and the existing FILE are checked before the library starts, so those
// errors cost no request.
int runHttp(int argc, char** argv, const Global& global) {
    Options options;
    if (auto error = parseOptions(argc, argv, httpOptions(), 0, options)) return usageError(*error, "http");
    const auto& args = options.positional();
    if (options.has("help") || args.empty()) {
        std::printf("usage: zyprotocol http get [OPTIONS] URL [FILE]\n\n"
                    "Downloads URL to FILE (default: the last part of the URL's path), with a progress bar on\n"
                    "a terminal. The file arrives as FILE.part and gets its name when complete (with --force\n"
                    "replacing the FILE there only then); Ctrl-C stops the download and keeps the part, which\n"
                    "--resume continues.\n\n%s",
                    describeOptions(httpOptions()).c_str());
        return options.has("help") ? kExitOk : kExitUsage;
    }
    if (args[0] != "get") return usageError("the only command is \"get\"", "http");
    if (args.size() < 2 || args.size() > 3) return usageError("get takes URL [FILE]", "http");
    const std::string url = args[1];
    std::string file = args.size() > 2 ? args[2] : url.substr(url.find_last_of('/') + 1);
    if (const size_t query = file.find_first_of("?#"); query != std::string::npos) file.resize(query);
    // A URL that ends in a slash leaves no name to save under.
    if (file.empty()) return usageError("no file name in the URL; name the FILE", "http");
    int timeout = 0;
    if (options.has("timeout")) {
        char* end = nullptr;
        const long value = std::strtol(options.value("timeout").c_str(), &end, 10);
        // end must have reached the terminating NUL, so "10s" is refused, as are negative values
        // and values above 86400.
        if (!end || *end || value < 0 || value > 86400) return usageError("--timeout takes whole seconds", "http");
        timeout = static_cast<int>(value);
    }
    // A file there stays until the download replaces it whole: the download has arrived when
    // FILE is another file than this one.
    const FileId before = idOf(file);
    if (before.exists && !options.has("force")) {
        return report({file + " exists (--force replaces it)", kExitLocalFile}, global);
    }
    // With --force an old FILE exists all along, so existence alone proves nothing: only a
    // different device or inode does. Without an old file, the first sight of FILE is enough.
    const auto arrived = [&file, &before] {
        const FileId now = idOf(file);
        return now.exists && !(before.exists && now.device == before.device && now.inode == before.inode);
    };
    std::string headers;
    // Each header line needs its own CRLF; without it two headers would run together.
    for (const std::string& h : options.all("header")) headers += h + "\r\n";

    // Declared before the download object, so it is destroyed after it.
    LibraryRun library;
    if (library.failure()) return report(*library.failure(), global);
    HttpDownload download(GetHttpObject(url.c_str(), headers.c_str(), options.value("proxy").c_str(), timeout,
                                        options.has("resume") ? 1 : 0));
    if (!download) return report(failureOf("cannot download " + url, GetLibLastError()), global);
    HttpObject* h = download.get();
    // The size comes as a 32-bit int, so from 2 GiB on it wraps to a negative number. widen undoes
    // that: -2147483648 becomes 2147483648, while the markers -1 and -2 stay as they are.
    const long long total = widen(GetFileSize(h));
    (void)GetLibLastError();
    // Returns once the download has started; the transfer goes on while the loop below polls. Any
    // value but 0 means it did not start.
    const int started = Download(h, file.c_str(), options.value("sha256").c_str());
    if (started != 0) {
        const int code = GetLibLastError();
        return report(code ? failureOf("the download of " + url + " did not start", code)
                           : statusFailure("the download of " + url + " did not start", started),
                      global);
    }
    std::atomic<bool> stopped{false};
    // Only sets the flag and asks the library to stop; the loop below does the reporting. Declared
    // after the download and the flag, so it is destroyed before the things it refers to.
    OnInterrupt interrupt([h, &stopped] {
        stopped = true;
        StopDownload(h);
        return false;
    });
    ProgressBar bar(file, stderrIsTerminal() && !global.json);
    long long done = 0;
    // The file has its name only when complete (and checked): that is the end.
    while (!arrived()) {
        const long long now = widen(GetDownloadSize(h));
        const int code = GetLibLastError();
        // Tested before the failure check, because a stopped download may also answer -1 and must
        // not be reported as failed.
        if (stopped) {
            bar.finish();
            // A missing part file has size -1, which is raised to 0 for the message.
            std::fprintf(stderr, "zyprotocol: stopped; %s.part keeps %s (--resume continues it)\n", file.c_str(),
                         humanBytes(static_cast<double>(std::max(0LL, sizeOf(file + ".part")))).c_str());
            return kExitInterrupted;
        }
        if (now == -1) {
            // The file may have got its name between the loop's test and the size query, so a -1
            // is checked once more before it counts as failure.
            if (arrived()) break;
            return report(code ? failureOf("the download of " + url + " failed", code)
                               : Failure{"the download of " + url + " failed (--debug shows why)", kExitRefused},
                          global);
        }
        // On the marker -2 the last known figure stays, so the bar does not jump back.
        if (now >= 0) done = now;
        // Either negative marker is passed on as -1, an unknown total.
        bar.update(done, total >= 0 ? total : -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Measured on disk, because the last poll may have come before the final bytes.
    const long long size = sizeOf(file);
    bar.update(size, size);
    bar.finish();
    if (global.json) {
        std::printf("{\"url\": %s, \"file\": %s, \"bytes\": %lld, \"bytes_per_second\": %.0f}\n", jsonString(url).c_str(),
                    jsonString(file).c_str(), size, bar.averageRate());
    } else if (!stderrIsTerminal()) {
        // Only needed when stderr is no terminal, since no bar was drawn then.
        std::printf("downloaded %s: %lld bytes\n", file.c_str(), size);
    }
    return kExitOk;
}

}  // namespace zycli
