// Real servers on loopback for the remote-session tests: tests/peers/peers.py in a process of its
// own, started in a folder of the test's, its ports and files read from its "name=value" lines.
// Ended (and every server with it) when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

namespace zytest {

class Peers {
public:
    explicit Peers(const std::string& folder) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            const std::string script = std::string(ZY_SOURCE_DIR) + "/tests/peers/peers.py";
            execl(ZY_PYTHON_EXECUTABLE, ZY_PYTHON_EXECUTABLE, script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        readUntilReady(out[0]);
        close(out[0]);
    }
    ~Peers() {
        if (pid_ <= 0) return;
        close(stdin_);  // its end of input: it stops every server
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            usleep(10000);
        }
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    bool ready() const { return ready_; }
    // The value of `name`, or "" when it did not say it.
    std::string operator[](const std::string& name) const {
        const auto it = values_.find(name);
        return it == values_.end() ? std::string() : it->second;
    }
    std::string error() const { return (*this)["error"]; }

private:
    void readUntilReady(int fd) {
        std::string pending;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                if (line == "ready") {
                    ready_ = true;
                    break;
                }
                const size_t eq = line.find('=');
                if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
    std::map<std::string, std::string> values_;
};

}  // namespace zytest
