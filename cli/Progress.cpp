/*
 * Keeps one line on standard error up to date while a transfer runs. update stores the counts and
 * smooths the rate, then draw fits label, percentage, bar and figures to the terminal's width,
 * skipping redraws that come too soon. finish forces a last line with the average rate and the
 * total time; the destructor merely ends the line if finish never ran.
 */
#include "Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zycli {

namespace {

int terminalWidth() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
    return 80;
}

std::string clock(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99 * 3600) return "--:--";
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string humanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

ProgressBar::ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}

ProgressBar::~ProgressBar() {
    if (drawn_ && !finished_) std::fputs("\n", stderr);
}

void ProgressBar::update(long long done, long long total) {
    const auto now = Clock::now();
    const double sinceSample = std::chrono::duration<double>(now - lastSample_).count();
    // Shorter intervals are left to add up, since dividing by a tiny one would make the rate jump.
    if (sinceSample >= 0.25) {
        const double recent = static_cast<double>(done - lastSampleDone_) / sinceSample;
        // A rate of 0 takes the sample as it is; otherwise the sample weighs 30%, so 100 followed
        // by 200 gives 130.
        rate_ = rate_ == 0 ? recent : 0.7 * rate_ + 0.3 * recent;
        lastSample_ = now;
        lastSampleDone_ = done;
    }
    done_ = done;
    total_ = total;
    draw(false);
}

double ProgressBar::averageRate() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return seconds > 0 ? static_cast<double>(done_) / seconds : 0;
}

void ProgressBar::finish() {
    if (finished_) return;
    rate_ = averageRate();
    draw(true);
    finished_ = true;
    if (drawn_) std::fputs("\n", stderr);
}

void ProgressBar::draw(bool force) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string right = humanBytes(static_cast<double>(done_));
    if (total_ >= 0) right += " / " + humanBytes(static_cast<double>(total_));
    right += "  " + humanBytes(rate_) + "/s  ";
    if (finished_ || force) {
        right += clock(elapsed) + " total";
    } else if (total_ > 0 && rate_ > 0) {
        right += clock(static_cast<double>(total_ - done_) / rate_) + " left";
    } else {
        right += clock(elapsed);
    }
    const int width = terminalWidth();
    std::string label = label_;
    const int labelRoom = width / 3;
    // Keeps the end of a long label: at width 80 the room is 26, so 40 characters become "..." and
    // the last 23.
    if (static_cast<int>(label.size()) > labelRoom) label = "..." + label.substr(label.size() - labelRoom + 3);
    char percent[8] = "";
    if (total_ > 0) std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(100.0 * done_ / total_));
    // The 10 columns are 4 for the percentage, 2 for the brackets, 3 for spaces and one spare. A
    // line that wrapped could not be overwritten by the carriage return.
    const int barRoom = width - static_cast<int>(label.size() + right.size()) - 10;
    std::string bar;
    if (barRoom >= 10) {
        bar.assign(static_cast<size_t>(barRoom), ' ');
        if (total_ > 0) {
            // Capped at 1.0, or a count beyond the total would write past the end of the bar.
            const auto filled = static_cast<size_t>(barRoom * std::min(1.0, static_cast<double>(done_) / total_));
            for (size_t i = 0; i < filled; ++i) bar[i] = '=';
            if (filled < bar.size()) bar[filled] = '>';
        } else {
            // No total: a marker that moves.
            bar[static_cast<size_t>(elapsed * 8) % bar.size()] = '*';
        }
        bar = "[" + bar + "]";
    }
    // The carriage return goes back to the start of the row, and ESC[K erases what a longer
    // earlier line left there.
    std::fprintf(stderr, "\r%s %s %s %s\x1b[K", label.c_str(), percent, bar.c_str(), right.c_str());
    std::fflush(stderr);
}

}  // namespace zycli
