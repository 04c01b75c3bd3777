// One file transfer through the library, timed: the session is made and logged in first, then
// only the transfer counts. Prints {"seconds": ..., "cpu_seconds": ...} (this process, all its
// threads). Started by bench/transfers.py.
//
//   zy_transfer_bench sftp PORT USER KEY get|put REMOTE LOCAL
//   zy_transfer_bench ftp PORT USER PASSWORD get|put REMOTE LOCAL
//   zy_transfer_bench http URL LOCAL
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ZYProtocol.h"

namespace {

double cpuSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

template <typename Transfer>
int timed(Transfer transfer) {
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool done = transfer();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"done\": %s, \"seconds\": %.4f, \"cpu_seconds\": %.4f}\n", done ? "true" : "false", seconds,
                cpuSeconds() - cpu);
    return done ? 0 : 1;
}

int fileTransfer(ProtocolSession* s, const char* direction, const char* remote, const char* local) {
    if (!s || Login(s) != 0) return 1;
    const bool get = std::strcmp(direction, "get") == 0;
    const int status = timed([&] { return get ? Get(s, remote, local) : Put(s, local, remote); });
    Destory(s);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (InitializeLib() != 0) return 1;
    const std::string kind = argc > 1 ? argv[1] : "";
    int status = 2;
    if (kind == "sftp" && argc == 8) {
        status = fileTransfer(GetProtocolObject2("sftp", "127.0.0.1", argv[2], argv[3], nullptr, nullptr, nullptr, -1,
                                                 nullptr, 0, nullptr, true, 1, argv[4], nullptr),
                              argv[5], argv[6], argv[7]);
    } else if (kind == "ftp" && argc == 8) {
        status = fileTransfer(GetProtocolObject("ftp", "127.0.0.1", argv[2], argv[3], argv[4], nullptr, nullptr, -1,
                                                nullptr, 0, nullptr, true),
                              argv[5], argv[6], argv[7]);
    } else if (kind == "http" && argc == 4) {
        HttpObject* h = GetHttpObject(argv[2], "", "", 30, 0);
        const int total = GetFileSize(h);
        status = timed([&] {
            if (Download(h, argv[3], "") != 0) return false;
            int done = 0;
            while ((done = GetDownloadSize(h)) >= 0 && done != total)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // as a host polls: not in a spin
            return done == total;
        });
        DestoryHttpObj(h);
    } else {
        std::fprintf(stderr, "usage: see the top of transfer_bench.cpp\n");
    }
    UninitializeLib();
    return status;
}
