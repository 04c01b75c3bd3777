// The reference module's sftp sessions through the library's exports, against OpenSSH's sshd and
// its sftp server on loopback. The server runs on this machine: what it holds is checked in the
// test's own folder.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RemoteSessions.h"

using namespace zytest;

namespace {

std::string randomBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SftpSessions : public RemoteSessions {
protected:
    void SetUp() override {
        RemoteSessions::SetUp();
        remote_ = folder() + "/remote";
        local_ = folder() + "/local";
        ASSERT_EQ(mkdir(remote_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
    }
    ProtocolSession* sftp() {
        const std::string port = peer("target_port"), user = peer("user"), key = peer("client_key");
        ProtocolSession* s = lib.GetProtocolObject2("sftp", "127.0.0.1", port.c_str(), user.c_str(), nullptr, nullptr,
                                                    nullptr, -1, nullptr, 0, nullptr, true, 1, key.c_str(), nullptr);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        return s;
    }
    std::string remote_, local_;
};

}  // namespace

TEST_F(SftpSessions, PutAndGetMoveFiftyMebibytesIntactUnderNamesWithSpacesAndAccents) {
    ProtocolSession* s = sftp();
    const std::string content = randomBytes(50u << 20, 1);
    const std::string name = "a file with spaces \xc3\xa9t\xc3\xa9.bin";  // UTF-8 accents
    writeFile(local_ + "/" + name, content);
    ASSERT_TRUE(lib.Put(s, (local_ + "/" + name).c_str(), (remote_ + "/" + name).c_str())) << lib.GetLibLastError();
    EXPECT_TRUE(readFile(remote_ + "/" + name) == content) << "the stored file differs";
    const std::string back = local_ + "/back " + name;
    ASSERT_TRUE(lib.Get(s, (remote_ + "/" + name).c_str(), back.c_str()));
    EXPECT_TRUE(readFile(back) == content) << "the fetched file differs";
    // Nothing but the files themselves: the temporary names are gone.
    EXPECT_EQ(folderEntries(remote_), std::vector<std::string>{name});
    EXPECT_EQ(folderEntries(local_), (std::vector<std::string>{name, "back " + name}));
    lib.Destory(s);
}

TEST_F(SftpSessions, FailedTransfersAnswerFalseAndLeaveNoFileBehind) {
    ProtocolSession* s = sftp();
    writeFile(local_ + "/here.txt", "here");
    struct Case {
        const char* what;
        bool put;
        std::string from, to;
    };
    const std::vector<Case> cases = {
        {"a remote file that is not there", false, remote_ + "/missing.txt", local_ + "/missing.txt"},
        {"a local folder that is not there", false, remote_ + "/missing.txt", local_ + "/no/such/folder.txt"},
        {"a local file that is not there", true, local_ + "/missing.txt", remote_ + "/missing.txt"},
        {"a remote folder that is not there", true, local_ + "/here.txt", remote_ + "/no/such/here.txt"},
    };
    for (const Case& c : cases) {
        const bool done = c.put ? lib.Put(s, c.from.c_str(), c.to.c_str()) : lib.Get(s, c.from.c_str(), c.to.c_str());
        EXPECT_FALSE(done) << c.what;
    }
    EXPECT_EQ(folderEntries(remote_), std::vector<std::string>{});
    EXPECT_EQ(folderEntries(local_), std::vector<std::string>{"here.txt"});
    lib.Destory(s);
}

TEST_F(SftpSessions, FolderCommandsChangeWhatTheServerHolds) {
    ProtocolSession* s = sftp();
    auto text = [&](CmdResult* r) { return take(r); };
    EXPECT_EQ(text(lib.Cd(s, remote_.c_str())), remote_);
    EXPECT_EQ(text(lib.Pwd(s)), remote_);
    EXPECT_EQ(text(lib.Mkdir(s, "made")), "made");
    struct stat st{};
    EXPECT_EQ(stat((remote_ + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    writeFile(remote_ + "/made/one.txt", "1");
    writeFile(remote_ + "/made/two.txt", "22");
    EXPECT_EQ(text(lib.Ls(s, "made")), "one.txt\ntwo.txt");
    const std::string dir = text(lib.Dir(s, "made"));
    EXPECT_NE(dir.find("one.txt"), std::string::npos) << dir;
    EXPECT_EQ(dir[0], '-') << "a long listing starts with the mode: " << dir;
    EXPECT_TRUE(lib.IsPathExist(s, "made/one.txt"));
    EXPECT_FALSE(lib.IsPathExist(s, "made/three.txt"));
    EXPECT_TRUE(lib.Rename(s, "made/two.txt", "made/three.txt"));
    EXPECT_EQ(readFile(remote_ + "/made/three.txt"), "22");
    EXPECT_TRUE(lib.Delete(s, "made/one.txt"));
    EXPECT_TRUE(lib.Delete(s, "made/three.txt"));
    EXPECT_FALSE(lib.Delete(s, "made/three.txt")) << "deleted already";
    EXPECT_TRUE(lib.RmDir(s, "made"));
    EXPECT_NE(stat((remote_ + "/made").c_str(), &st), 0);
    EXPECT_EQ(text(lib.Binary(s)), "binary");
    EXPECT_EQ(lib.Ascii(s), nullptr) << "sftp has no text mode";
    lib.Destory(s);
}

TEST_F(SftpSessions, ListingsCarryWhatTheServerHoldsAndSizesBeyondTwoGibibytesExactly) {
    ProtocolSession* s = sftp();
    writeFile(remote_ + "/small.txt", "12345");
    const std::string big = remote_ + "/sparse.bin";
    writeFile(big, "");
    ASSERT_EQ(truncate(big.c_str(), 5LL << 30), 0) << "a 5 GiB sparse file";
    ASSERT_EQ(mkdir((remote_ + "/folder").c_str(), 0750), 0);
    ASSERT_EQ(symlink("small.txt", (remote_ + "/link").c_str()), 0);
    struct stat small{};
    stat((remote_ + "/small.txt").c_str(), &small);

    FileObject* list = lib.List(s, remote_.c_str());
    ASSERT_NE(list, nullptr) << lib.GetLibLastError();
    std::map<std::string, FileObject*> byName;
    for (FileObject* f = list; f; f = f->next) byName[std::string(f->text0, static_cast<size_t>(f->text0Length))] = f;
    ASSERT_EQ(byName.size(), 4u);
    auto textOf = [](const char* t, int n) { return std::string(t, static_cast<size_t>(n)); };
    FileObject* f = byName["small.txt"];
    EXPECT_EQ(textOf(f->text1, f->text1Length), "-rw-r--r--");
    EXPECT_EQ(f->number2, 5);
    EXPECT_EQ(f->number3, static_cast<int>(small.st_mtime));
    EXPECT_EQ(textOf(f->text4, f->text4Length), "5");
    EXPECT_EQ(f->number6, 0644);
    f = byName["sparse.bin"];
    EXPECT_EQ(f->number2, -1) << "a size that does not fit the int is not wrapped";
    EXPECT_EQ(textOf(f->text4, f->text4Length), "5368709120");
    EXPECT_FLOAT_EQ(f->real9, 5.0f);
    f = byName["folder"];
    EXPECT_EQ(textOf(f->text1, f->text1Length), "drwxr-x---");
    f = byName["link"];
    EXPECT_EQ(f->text1[0], 'l');
    EXPECT_EQ(textOf(f->text5, f->text5Length), "small.txt");
    while (list) {
        FileObject* next = list->next;
        lib.DeleteFileObject(list);
        list = next;
    }
    lib.Destory(s);
}

TEST_F(SftpSessions, EightTransfersOnEightHostThreadsAtOnce) {
    std::vector<std::thread> threads;
    Findings findings;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            ProtocolSession* s = sftp();
            const std::string content = randomBytes(4u << 20, static_cast<unsigned>(t));
            const std::string name = "/t" + std::to_string(t);
            writeFile(local_ + name, content);
            if (!lib.Put(s, (local_ + name).c_str(), (remote_ + name).c_str())) findings.add("put " + name);
            if (!lib.Get(s, (remote_ + name).c_str(), (local_ + name + ".back").c_str())) findings.add("get " + name);
            if (readFile(local_ + name + ".back") != content) findings.add("content " + name);
            lib.Destory(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.count(), 0) << findings.report();
}
