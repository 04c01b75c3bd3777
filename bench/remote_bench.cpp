// Remote sessions through the library, as a host makes them: command round trips on an open ssh
// session, connect-to-first-answer, and a thousand live sessions driven from 32 host threads.
// Started by bench/remote.py with the servers' ports; prints one JSON object of measurements.
//
//   zy_remote_bench TARGET_PORT USER KEY_FILE DEVICE_PORT
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ZYProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Works on its own copy, so the caller's order of measurements is kept. The index is p times the
// count, cut to a whole number: 0.5 of 30 values gives index 15, the sixteenth smallest. The cap
// on the last index matters for p = 1, which would point one past the end.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The answer must equal the word plus CR LF exactly, so extra output or a missing line end counts
// as wrong. The text is compared before the result is released, and a null result is a failure.
bool echoes(ProtocolSession* s, const std::string& word) {
    CmdResult* r = SendCmd(s, ("echo " + word).c_str(), 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0);
    const bool right = r && std::string(r->text, static_cast<size_t>(r->length)) == word + "\r\n";
    DelelteCmdResult(r);
    return right;
}

// The second number in statm is resident pages; with 4096-byte pages each counts as 4 KiB. An
// unopened or unreadable file gives 0.
long residentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    if (f) std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Target {
    std::string port, user, key;
    // Logs in by key file, with null where device() passes a password. The caller still has to
    // call Login and later Destory.
    ProtocolSession* open() const {
        return GetProtocolObject2("ssh", "127.0.0.1", port.c_str(), user.c_str(), nullptr, nullptr, nullptr, -1, nullptr,
                                  0, nullptr, true, 1, key.c_str(), nullptr);
    }
};

ProtocolSession* device(const std::string& port) {
    return GetProtocolObject("ssh", "127.0.0.1", port.c_str(), "operator", "op-secret", nullptr, nullptr, -1, nullptr, 0,
                             nullptr, true);
}

// Round trips of one session, each timed.
std::vector<double> roundTrips(ProtocolSession* s, int count, int& failures) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        // The number makes each word differ from the last, so a late answer to an earlier trip
        // cannot pass for this one. A failed trip is timed as well.
        if (!echoes(s, "x" + std::to_string(i))) ++failures;
        times.push_back(microsecondsSince(start));
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s TARGET_PORT USER KEY_FILE DEVICE_PORT\n", argv[0]);
        return 2;
    }
    const Target target{argv[1], argv[2], argv[3]};
    const std::string devicePort = argv[4];
    // A thousand sessions are open at once further down, so the soft descriptor limit is raised to
    // the hard one before any is made.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (InitializeLib() != 0) return 1;
    int failures = 0;

    // Connect, log in and the first answer; the first session (the ssh library's import) apart.
    std::vector<double> connects;
    for (int i = 0; i < 31; ++i) {
        const auto start = Clock::now();
        ProtocolSession* s = target.open();
        // The tests stop at the first failure, so a null session never reaches Login. The first
        // pass counts here too, though its time is dropped, leaving 30 times from 31 passes.
        if (!s || Login(s) != 0 || !echoes(s, "first")) ++failures;
        if (i > 0) connects.push_back(microsecondsSince(start));
        Destory(s);
    }

    // Round trips on one open session.
    ProtocolSession* s = target.open();
    if (!s || Login(s) != 0) return 1;
    // Warm-up: the times are thrown away, but wrong answers still count.
    roundTrips(s, 200, failures);
    const std::vector<double> shell = roundTrips(s, 3000, failures);
    Destory(s);

    // One device session alone, then a thousand live ones from 32 threads.
    s = device(devicePort);
    if (!s || Login(s) != 0) return 1;
    roundTrips(s, 200, failures);
    const std::vector<double> alone = roundTrips(s, 2000, failures);
    Destory(s);

    constexpr int kSessions = 1000, kThreads = 32, kRounds = 10;
    std::vector<ProtocolSession*> sessions(kSessions, nullptr);
    std::atomic<int> failed{0};
    const long before = residentKiB();
    // Thread t takes sessions t, t + 32, t + 64 and so on, so threads 0 to 7 get 32 sessions and
    // the others 31. No index is shared, which lets the bodies write their own slots without a
    // lock. The joins finish one pass before the next begins.
    auto onThreads = [&](auto body) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < kSessions; i += kThreads) body(t, i);
            });
        for (auto& t : threads) t.join();
    };
    onThreads([&](int, int i) {
        ProtocolSession* d = device(devicePort);
        // Several threads count at once, hence the atomic; the plain failures counter is touched
        // by the main thread alone.
        if (!d || Login(d) != 0) ++failed;
        sessions[static_cast<size_t>(i)] = d;
    });
    // Growth of the whole process shared out over the sessions, cut to whole KiB. It is read while
    // all of them are still held.
    const long perSession = (residentKiB() - before) / kSessions;
    std::vector<std::vector<double>> times(kThreads);
    // The rate's clock covers all ten rounds, including starting and joining the threads in each.
    // With 10000 calls, 4 seconds would give a rate of 2500.
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round)
        onThreads([&](int t, int i) {
            const auto callStart = Clock::now();
            if (!echoes(sessions[static_cast<size_t>(i)], "r" + std::to_string(round))) ++failed;
            // One vector per thread, as push_back on a shared one would be a data race.
            times[static_cast<size_t>(t)].push_back(microsecondsSince(callStart));
        });
    const double seconds = microsecondsSince(start) / 1e6;
    // Sessions go after the clock has been read and before the library is shut down.
    onThreads([&](int, int i) { Destory(sessions[static_cast<size_t>(i)]); });
    std::vector<double> many;
    for (const auto& t : times) many.insert(many.end(), t.begin(), t.end());
    UninitializeLib();

    std::printf(
        "{\"failures\": %d, \"connect_p50_us\": %.0f, \"shell_p50_us\": %.1f, \"shell_mean_us\": %.1f, "
        "\"shell_p99_us\": %.1f, \"alone_p50_us\": %.1f, \"alone_p99_us\": %.1f, \"many_p50_us\": %.1f, "
        "\"many_p99_us\": %.1f, \"many_rate\": %.0f, \"kib_per_session\": %ld}\n",
        failures + failed.load(), percentile(connects, 0.5), percentile(shell, 0.5),
        [&] {
            double sum = 0;
            for (double v : shell) sum += v;
            return sum / static_cast<double>(shell.size());
        }(),
        percentile(shell, 0.99), percentile(alone, 0.5), percentile(alone, 0.99), percentile(many, 0.5),
        percentile(many, 0.99), static_cast<double>(many.size()) / seconds, perSession);
    return 0;
}
