/*
 * Turns SIGINT and SIGTERM into plain calls on one detached thread, which collects them with
 * sigwait, so an action is free of the limits of a signal handler. OnInterrupt objects swap their
 * action into a shared slot under a mutex and put the earlier one back when they end, so nested
 * ones must end in reverse order.
 */
#include "Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Library.h"

namespace zycli {

namespace {

std::atomic<int> g_interrupts{0};
std::mutex g_actionMutex;
std::function<bool()> g_action;

void waitForSignals(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        // A count above 0 means an earlier action answered false and its interrupt still stands.
        if (g_interrupts.fetch_add(1) > 0) _exit(kExitInterrupted);
        std::function<bool()> action;
        {
            std::lock_guard<std::mutex> lock(g_actionMutex);
            // Copied so that the action runs without holding the mutex.
            action = g_action;
        }
        if (!action) {
            static const char line[] = "\nzyprotocol: interrupted\n";
            (void)!write(STDERR_FILENO, line, sizeof line - 1);
            _exit(kExitInterrupted);
        }
        if (action()) g_interrupts.store(0);
    }
}

}  // namespace

void watchInterrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process: it is blocked in sigwait and owns nothing.
    std::thread(waitForSignals, set).detach();
}

bool interrupted() { return g_interrupts.load() > 0; }

OnInterrupt::OnInterrupt(std::function<bool()> action) {
    std::lock_guard<std::mutex> lock(g_actionMutex);
    previous_ = std::move(g_action);
    g_action = std::move(action);
}

OnInterrupt::~OnInterrupt() {
    std::lock_guard<std::mutex> lock(g_actionMutex);
    g_action = std::move(previous_);
}

}  // namespace zycli
