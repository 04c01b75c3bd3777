// The reference module's sftp sessions through the library's exports, against OpenSSH's sshd and
// its sftp server on loopback. The server runs on this machine: what it holds is checked in the
// test's own folder.
#include <signal.h>
#include <sys/resource.h>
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

// The same seed gives the same bytes, so a failure can be repeated. Only whole groups of 8 are
// filled: with size 20 the groups at 0 and 8 are random and the last 4 bytes stay zero.
std::string randomBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

// Sorted, because readdir promises no order. Names that start with a dot are kept, so hidden
// leftovers show too. A folder that cannot be opened gives the same empty list as an empty one.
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

// The same file commands over sftp, ftp and ftp with TLS. `remote(name)` is the path the
// session gives the server; `held(name)` is where the server keeps it on this machine.
enum class Kind { Sftp, Ftp, Ftps };

// Each test body runs once per kind. SetUp hides the differences between the kinds behind make(),
// remote() and held(), so the bodies rarely have to ask which one they run on.
class FileSessions : public RemoteSessions, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override {
        RemoteSessions::SetUp();
        // An ASSERT that fails in the base class only returns from the base's SetUp, so this one
        // has to stop by itself.
        if (HasFatalFailure()) return;
        local_ = folder() + "/local";
        ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
        // For sftp the path the session names is the real path on this machine, so both roots are
        // equal. The ftp server shows its own folder as "/", so "/remote/x" there is ftp_root +
        // "/remote/x" here.
        if (GetParam() == Kind::Sftp) {
            heldRoot_ = folder() + "/remote";
            remoteRoot_ = heldRoot_;
        } else {
            heldRoot_ = peer("ftp_root") + "/remote";
            remoteRoot_ = "/remote";
        }
        // mkdir fails on a folder that exists already, so each test is sure to start from an empty
        // one.
        ASSERT_EQ(mkdir(heldRoot_.c_str(), 0700), 0);
        // The file tls.json is the profile that make() asks for by the name "tls". The second
        // variable names the test's certificate, without which the login to this server is
        // refused.
        if (GetParam() == Kind::Ftps) {
            const std::string profiles = folder() + "/profiles";
            ASSERT_EQ(mkdir(profiles.c_str(), 0700), 0);
            writeFile(profiles + "/tls.json", "{\"ftp_tls\": true}");
            setenv("ZYPROTOCOL_PROFILES", profiles.c_str(), 1);
            setenv("ZYPROTOCOL_CA_FILE", peer("ftp_certificate").c_str(), 1);
        }
    }
    // The environment belongs to the whole process. A certificate setting left behind would let
    // the login succeed in the test that expects it to be refused. Unsetting a name that was never
    // set does no harm.
    void TearDown() override {
        unsetenv("ZYPROTOCOL_PROFILES");
        unsetenv("ZYPROTOCOL_CA_FILE");
        RemoteSessions::TearDown();
    }
    // For sftp the session is made with a key and the password is not used. The named strings keep
    // the c_str() pointers valid until the call is over.
    ProtocolSession* make(const char* password) {
        if (GetParam() == Kind::Sftp) {
            const std::string port = peer("target_port"), user = peer("user"), key = peer("client_key");
            return lib.GetProtocolObject2("sftp", "127.0.0.1", port.c_str(), user.c_str(), nullptr, nullptr, nullptr,
                                          -1, nullptr, 0, nullptr, true, 1, key.c_str(), nullptr);
        }
        const std::string port = peer(GetParam() == Kind::Ftp ? "ftp_port" : "ftps_port");
        return lib.GetProtocolObject("ftp", "127.0.0.1", port.c_str(), "ftpuser", password, nullptr, nullptr, -1,
                                     nullptr, 0, GetParam() == Kind::Ftps ? "tls" : nullptr, true);
    }
    // EXPECT is used because ASSERT needs a function that returns void.
    ProtocolSession* session() {
        ProtocolSession* s = make("ftp-secret");
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(lib.Login(s), 0);
        return s;
    }
    std::string remote(const std::string& name) const { return remoteRoot_ + "/" + name; }
    std::string held(const std::string& name) const { return heldRoot_ + "/" + name; }
    std::string local(const std::string& name) const { return local_ + "/" + name; }

    std::string local_, heldRoot_, remoteRoot_;
};

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::Sftp ? "Sftp" : info.param == Kind::Ftp ? "Ftp" : "Ftps";
}

}  // namespace

TEST_P(FileSessions, PutAndGetMoveFiftyMebibytesIntactUnderNamesWithSpacesAndAccents) {
    ProtocolSession* s = session();
    // 52,428,800 bytes, a multiple of 8, so all of them are random.
    const std::string content = randomBytes(50u << 20, 1);
    const std::string name = "a file with spaces \xc3\xa9t\xc3\xa9.bin";  // UTF-8 accents
    writeFile(local(name), content);
    ASSERT_TRUE(lib.Put(s, local(name).c_str(), remote(name).c_str())) << lib.GetLibLastError();
    // Compared inside EXPECT_TRUE so that a failure does not print both 50 MiB strings, as
    // EXPECT_EQ would try to.
    EXPECT_TRUE(readFile(held(name)) == content) << "the stored file differs";
    ASSERT_TRUE(lib.Get(s, remote(name).c_str(), local("back " + name).c_str()));
    EXPECT_TRUE(readFile(local("back " + name)) == content) << "the fetched file differs";
    // Nothing but the files themselves: the temporary names are gone.
    EXPECT_EQ(folderEntries(heldRoot_), std::vector<std::string>{name});
    EXPECT_EQ(folderEntries(local_), (std::vector<std::string>{name, "back " + name}));
    lib.Destory(s);
}

// Listings go over the data connection as text: the transfers after them must still be binary,
// unless the host chose ascii.
TEST_P(FileSessions, TransfersAfterListingsStayByteExact) {
    ProtocolSession* s = session();
    // The line ends at the tail guarantee something that a text-mode transfer could change.
    const std::string content = randomBytes(1u << 20, 2) + "\n\r\n";
    writeFile(held("data.bin"), content);
    for (const char* order : {"List", "Dir", "Ls"}) {
        SCOPED_TRACE(order);
        const std::string name = std::string("after ") + order;
        // List and Ls both start with L, so the second letter tells them apart.
        if (order[0] == 'L' && order[1] == 'i') {
            FileObject* entries = lib.List(s, remoteRoot_.c_str());
            for (FileObject* e = entries; e;) {
                // The link is read before the entry is deleted, since it lives inside that entry.
                FileObject* next = e->next;
                lib.DeleteFileObject(e);
                e = next;
            }
        } else {
            take(order[0] == 'D' ? lib.Dir(s, remoteRoot_.c_str()) : lib.Ls(s, remoteRoot_.c_str()));
        }
        ASSERT_TRUE(lib.Get(s, remote("data.bin").c_str(), local(name).c_str())) << lib.GetLibLastError();
        EXPECT_TRUE(readFile(local(name)) == content) << "the fetched file differs";
        // The file just fetched is sent back under a new name, so both directions are checked
        // after each kind of listing.
        ASSERT_TRUE(lib.Put(s, local(name).c_str(), remote(name).c_str())) << lib.GetLibLastError();
        EXPECT_TRUE(readFile(held(name)) == content) << "the stored file differs";
    }
    lib.Destory(s);
}

TEST_P(FileSessions, FailedTransfersAnswerFalseAndLeaveNoFileBehind) {
    ProtocolSession* s = session();
    writeFile(local("here.txt"), "here");
    struct Case {
        const char* what;
        bool put;
        std::string from, to;
    };
    const std::vector<Case> cases = {
        {"a remote file that is not there", false, remote("missing.txt"), local("missing.txt")},
        {"a local folder that is not there", false, remote("missing.txt"), local("no/such/folder.txt")},
        {"a local file that is not there", true, local("missing.txt"), remote("missing.txt")},
        {"a remote folder that is not there", true, local("here.txt"), remote("no/such/here.txt")},
    };
    for (const Case& c : cases) {
        // Put takes the local path first and Get the remote one; the cases give from and to in
        // that order.
        const bool done = c.put ? lib.Put(s, c.from.c_str(), c.to.c_str()) : lib.Get(s, c.from.c_str(), c.to.c_str());
        EXPECT_FALSE(done) << c.what;
    }
    // A local disk that fills half-way: this process may write no file past 1 MiB.
    writeFile(held("four.bin"), randomBytes(4u << 20, 4));
    rlimit before{}, full{};
    getrlimit(RLIMIT_FSIZE, &before);
    full = before;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again without special rights.
    full.rlim_cur = 1u << 20;
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    setrlimit(RLIMIT_FSIZE, &full);
    const bool stored = lib.Get(s, remote("four.bin").c_str(), local("four.bin").c_str());
    // Restored before anything is checked, as the limit holds for every file this process writes.
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_FALSE(stored) << "a local disk that fills";
    // The test put this file there itself; without it, the server's folder must be empty.
    unlink(held("four.bin").c_str());
    EXPECT_EQ(folderEntries(heldRoot_), std::vector<std::string>{});
    EXPECT_EQ(folderEntries(local_), std::vector<std::string>{"here.txt"});
    lib.Destory(s);
}

TEST_P(FileSessions, FolderCommandsChangeWhatTheServerHolds) {
    ProtocolSession* s = session();
    // The relative names below, such as "made", count from this folder, while held() gives their
    // full paths on this machine.
    EXPECT_EQ(take(lib.Cd(s, remoteRoot_.c_str())), remoteRoot_);
    EXPECT_EQ(take(lib.Pwd(s)), remoteRoot_);
    EXPECT_EQ(take(lib.Mkdir(s, "made")), "made");
    struct stat st{};
    EXPECT_EQ(stat(held("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    writeFile(held("made/one.txt"), "1");
    writeFile(held("made/two.txt"), "22");
    EXPECT_EQ(take(lib.Ls(s, "made")), "one.txt\ntwo.txt");
    const std::string dir = take(lib.Dir(s, "made"));
    EXPECT_NE(dir.find("one.txt"), std::string::npos) << dir;
    // '-' marks a regular file, where a folder has 'd'. On an empty answer dir[0] is the
    // terminating zero, which fails the check without reading out of range.
    EXPECT_EQ(dir[0], '-') << "a long listing starts with the mode: " << dir;
    EXPECT_TRUE(lib.IsPathExist(s, "made/one.txt"));
    EXPECT_FALSE(lib.IsPathExist(s, "made/three.txt"));
    EXPECT_TRUE(lib.Rename(s, "made/two.txt", "made/three.txt"));
    EXPECT_EQ(readFile(held("made/three.txt")), "22");
    EXPECT_TRUE(lib.Delete(s, "made/one.txt"));
    EXPECT_TRUE(lib.Delete(s, "made/three.txt"));
    EXPECT_FALSE(lib.Delete(s, "made/three.txt")) << "deleted already";
    // Both files were deleted above, so the folder is empty when it is removed.
    EXPECT_TRUE(lib.RmDir(s, "made"));
    EXPECT_NE(stat(held("made").c_str(), &st), 0);
    EXPECT_EQ(take(lib.Binary(s)), "binary");
    if (GetParam() == Kind::Sftp) {
        EXPECT_EQ(lib.Ascii(s), nullptr) << "sftp has no text mode";
    } else {
        EXPECT_EQ(take(lib.Ascii(s)), "ascii");
        // The first three characters of an FTP reply are its code: 215 names the system type, 200
        // means that the command was accepted.
        EXPECT_EQ(take(lib.System(s)).substr(0, 3), "215");
        EXPECT_EQ(take(lib.SendCmd4ftpsftp(s, "NOOP")).substr(0, 3), "200");
    }
    lib.Destory(s);
}

TEST_P(FileSessions, ListingsCarryWhatTheServerHoldsAndSizesBeyondTwoGibibytesExactly) {
    ProtocolSession* s = session();
    writeFile(held("small.txt"), "12345");
    // chmod sets exactly these bits, whatever the umask took away when the file was created.
    chmod(held("small.txt").c_str(), 0644);
    writeFile(held("sparse.bin"), "");
    ASSERT_EQ(truncate(held("sparse.bin").c_str(), 5LL << 30), 0) << "a 5 GiB sparse file";
    ASSERT_EQ(mkdir(held("folder").c_str(), 0750), 0);
    struct stat small{};
    stat(held("small.txt").c_str(), &small);

    FileObject* list = lib.List(s, remoteRoot_.c_str());
    ASSERT_NE(list, nullptr) << lib.GetLibLastError();
    std::map<std::string, FileObject*> byName;
    // Keyed by name, so the checks do not depend on the order in which the server lists the
    // entries. The texts are built from pointer and length.
    for (FileObject* f = list; f; f = f->next) byName[std::string(f->text0, static_cast<size_t>(f->text0Length))] = f;
    ASSERT_EQ(byName.size(), 3u);
    auto textOf = [](const char* t, int n) { return std::string(t, static_cast<size_t>(n)); };
    FileObject* f = byName["small.txt"];
    EXPECT_EQ(textOf(f->text1, f->text1Length), "-rw-r--r--");
    EXPECT_EQ(f->number2, 5);
    EXPECT_EQ(f->number3, static_cast<int>(small.st_mtime));
    EXPECT_EQ(textOf(f->text4, f->text4Length), "5");
    // Octal: the permission bits alone, without the bits for the file type.
    EXPECT_EQ(f->number6, 0644);
    f = byName["sparse.bin"];
    EXPECT_EQ(f->number2, -1) << "a size that does not fit the int is not wrapped";
    // 5 x 1,073,741,824 = 5,368,709,120, which is past the largest int, 2,147,483,647. The text
    // keeps the exact number, and real9 holds the size in GiB.
    EXPECT_EQ(textOf(f->text4, f->text4Length), "5368709120");
    EXPECT_FLOAT_EQ(f->real9, 5.0f);
    f = byName["folder"];
    EXPECT_EQ(textOf(f->text1, f->text1Length), "drwxr-x---");
    // The map still points to these entries, so it must not be used once this loop has run.
    while (list) {
        FileObject* next = list->next;
        lib.DeleteFileObject(list);
        list = next;
    }
    lib.Destory(s);
}

TEST_P(FileSessions, EightTransfersOnEightHostThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The threads collect their failures here, and the test reports them together after the join.
    Findings findings;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            ProtocolSession* s = session();
            // Each thread has its own seed, so data that strayed from one transfer into another
            // shows up as a difference.
            const std::string content = randomBytes(4u << 20, static_cast<unsigned>(t));
            const std::string name = "t" + std::to_string(t);
            writeFile(local(name), content);
            if (!lib.Put(s, local(name).c_str(), remote(name).c_str())) findings.add("put " + name);
            if (!lib.Get(s, remote(name).c_str(), local(name + ".back").c_str())) findings.add("get " + name);
            if (readFile(local(name + ".back")) != content) findings.add("content " + name);
            lib.Destory(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(findings.count(), 0) << findings.report();
}

TEST_P(FileSessions, WrongCredentialsFailTheLogin) {
    // make() does not use the password for sftp, so a wrong one would not make the login fail.
    if (GetParam() == Kind::Sftp) GTEST_SKIP() << "sftp's authentication is that of ssh sessions, tested there";
    ProtocolSession* s = make("wrong");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lib.Login(s), 3);
    lib.Destory(s);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FileSessions, ::testing::Values(Kind::Sftp, Kind::Ftp, Kind::Ftps), kindName);

// Over TLS, the server's certificate must be trusted: without the test's certificate it is not.
TEST_F(RemoteSessions, FtpOverTlsRefusesAServerItCannotTrust) {
    const std::string profiles = folder() + "/profiles";
    ASSERT_EQ(mkdir(profiles.c_str(), 0700), 0);
    writeFile(profiles + "/tls.json", "{\"ftp_tls\": true}");
    // The same set-up as for Ftps, but without ZYPROTOCOL_CA_FILE. User and password are right, so
    // the certificate is what the login can fail on.
    setenv("ZYPROTOCOL_PROFILES", profiles.c_str(), 1);
    const std::string port = peer("ftps_port");
    ProtocolSession* s = lib.GetProtocolObject("ftp", "127.0.0.1", port.c_str(), "ftpuser", "ftp-secret", nullptr,
                                               nullptr, -1, nullptr, 0, "tls", true);
    // Not 3, the answer to wrong credentials: the two causes can be told apart.
    EXPECT_EQ(lib.Login(s), 4);
    lib.Destory(s);
    unsetenv("ZYPROTOCOL_PROFILES");
}
