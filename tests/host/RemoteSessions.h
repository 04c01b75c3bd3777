// A host of the reference module with the test servers running (tests/peers/peers.py): each
// test its own servers and its own known-hosts file.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Peers.h"
#include "ReferenceModule.h"

namespace zytest {

class RemoteSessions : public ReferenceModule {
protected:
    void SetUp() override {
        ReferenceModule::SetUp();
        const std::string peersFolder = folder() + "/peers";
        ASSERT_EQ(mkdir(peersFolder.c_str(), 0700), 0);
        peers_ = std::make_unique<Peers>(peersFolder);
        ASSERT_TRUE(peers_->ready()) << "the test servers did not start: " << peers_->error();
        // Each test its own known-hosts file: accepting a key must not leak into another test.
        knownHosts_ = folder() + "/known_hosts";
        writeFile(knownHosts_, readFile(peer("known_hosts")));
        setenv("ZYPROTOCOL_KNOWN_HOSTS", knownHosts_.c_str(), 1);
        unsetenv("ZYPROTOCOL_ACCEPT_NEW_HOSTKEYS");
    }
    void TearDown() override {
        ReferenceModule::TearDown();
        peers_.reset();
    }
    std::string peer(const char* name) const { return (*peers_)[name]; }

    ProtocolSession* ssh(const char* portName, const char* user, const char* password, const char* keyFile,
                         const char* keyPassphrase = nullptr) {
        const std::string port = peer(portName);
        return lib.GetProtocolObject2("ssh", "127.0.0.1", port.c_str(), user, password, nullptr, nullptr, -1, nullptr,
                                      0, nullptr, false, 1, keyFile, keyPassphrase);
    }
    ProtocolSession* target() {
        return ssh("target_port", peer("user").c_str(), nullptr, peer("client_key").c_str());
    }
    ProtocolSession* device(const char* password = "op-secret") {
        return ssh("scripted_port", "operator", password, nullptr);
    }
    std::string run(ProtocolSession* s, const std::string& command) {
        return take(lib.SendCmd(s, command.c_str(), 0, 0, nullptr, 0, nullptr, 0.0f, nullptr, 0));
    }
    // Received text collected until it ends with `end`, for at most ten seconds.
    std::string collect(ProtocolSession* s, const std::string& end) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until &&
               (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0)) {
            CmdResult* r = lib.RecvCmdMsg(s);
            if (r) {
                text += take(r);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return text;
    }

    std::unique_ptr<Peers> peers_;
    std::string knownHosts_;
};


}  // namespace zytest
