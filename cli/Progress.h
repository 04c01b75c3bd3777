// A progress bar on standard error (size, rate, time left), drawn only on a terminal.
#pragma once

#include <chrono>
#include <string>

namespace zycli {

// "12.3 MiB"
std::string humanBytes(double bytes);

class ProgressBar {
public:
    // Draws only when `enabled` (standard error is a terminal and the output is not JSON).
    ProgressBar(std::string label, bool enabled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // `total` < 0: unknown. Redraws at most ten times a second.
    void update(long long done, long long total);
    // The last line, kept on the terminal.
    void finish();
    // The average rate so far, bytes per second.
    double averageRate() const;

private:
    void draw(bool force);

    using Clock = std::chrono::steady_clock;
    std::string label_;
    bool enabled_;
    bool drawn_ = false, finished_ = false;
    long long done_ = 0, total_ = -1;
    Clock::time_point start_ = Clock::now(), lastDraw_{}, lastSample_ = Clock::now();
    long long lastSampleDone_ = 0;
    double rate_ = 0;  // smoothed, bytes per second
};

// Whether standard error is a terminal.
bool stderrIsTerminal();

}  // namespace zycli
