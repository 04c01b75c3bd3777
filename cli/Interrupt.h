// Ctrl-C and SIGTERM, taken on a thread of their own: the running command decides what an
// interrupt does (stop a download, interrupt a remote command); without one the program ends.
#pragma once

#include <functional>

namespace zycli {

// Blocks SIGINT and SIGTERM in every thread made from here on (the library's among them) and
// starts the thread that waits for them. Call first in main.
void watchInterrupts();
bool interrupted();

// While it lives, an interrupt runs `action` on the watching thread. When the action answers
// false the interrupt stands (interrupted() is true) and a second one ends the program at once
// with status 130; when it answers true the interrupt was consumed.
class OnInterrupt {
public:
    explicit OnInterrupt(std::function<bool()> action);
    ~OnInterrupt();
    OnInterrupt(const OnInterrupt&) = delete;
    OnInterrupt& operator=(const OnInterrupt&) = delete;

private:
    std::function<bool()> previous_;
};

}  // namespace zycli
