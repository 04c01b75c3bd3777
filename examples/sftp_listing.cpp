// Lists a remote folder over sftp as a table: name, size, modification time and type.
//   sftp_listing [user@]host[:port] KEY_FILE FOLDER
// KEY_FILE is a private key, or "-" for none; a password comes from ZYPROTOCOL_PASSWORD.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ZYProtocol.h"

namespace {

// The library, started for the life of one object.
struct Library {
    const bool started = InitializeLib() != 1;
    ~Library() { UninitializeLib(); }
};

using Session = std::unique_ptr<ProtocolSession, decltype(&Destory)>;

// List answers a chain and DeleteFileObject releases one record: the holder of the first
// releases them all.
struct FileListDeleter {
    void operator()(FileObject* entry) const {
        while (FileObject* released = entry) {
            entry = entry->next;  // read before the record goes
            DeleteFileObject(released);
        }
    }
};
using FileList = std::unique_ptr<FileObject, FileListDeleter>;

// The last error is one per process and cleared by the next call: read it right after the call.
int fail(const char* what, int code) {
    std::fprintf(stderr, "sftp_listing: %s: error %d\n", what, code);
    return 1;
}

std::string text(const char* bytes, int length) { return bytes ? std::string(bytes, length) : std::string(); }

struct Row { std::string name, size, time, type; };

Row describe(const FileObject& entry) {
    // The exact size as text: number2 reads -1 from 2 GiB on.
    Row row{text(entry.text0, entry.text0Length), text(entry.text4, entry.text4Length), "-", "other"};
    if (row.size.empty()) row.size = "-";
    if (entry.number3 != -1) {  // seconds since 1970; -1 when unknown
        const std::time_t seconds = entry.number3;
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", std::localtime(&seconds));
        row.time = stamp;
    }
    switch (entry.text1Length > 0 ? entry.text1[0] : '?') {  // the mode as listings show it
    case '-': row.type = "file"; break;
    case 'd': row.type = "folder"; break;
    case 'l': row.type = "link -> " + text(entry.text5, entry.text5Length); break;
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s [user@]host[:port] KEY_FILE FOLDER\n", argv[0]);
        return 2;
    }
    std::string host = argv[1], user, port;  // no user: the local one; no port: the default
    if (const auto at = host.rfind('@'); at != std::string::npos) {
        user = host.substr(0, at);
        host.erase(0, at + 1);
    } else if (const passwd* me = getpwuid(getuid())) {
        user = me->pw_name;
    }
    if (const auto colon = host.find(':'); colon != std::string::npos && colon == host.rfind(':')) {
        port = host.substr(colon + 1);
        host.erase(colon);
    }
    const char* keyFile = std::string(argv[2]) == "-" ? nullptr : argv[2];
    const char* folder = argv[3];

    const Library library;
    if (!library.started) return fail("the library did not start (is its script module beside it?)", 0);
    // No observer (file sessions have none); login order 1: the key first, then the password.
    const Session session(GetProtocolObject2("sftp", host.c_str(), port.empty() ? nullptr : port.c_str(),
                                             user.c_str(), std::getenv("ZYPROTOCOL_PASSWORD"), nullptr, nullptr,
                                             -1, nullptr, 0, nullptr, true, 1, keyFile, nullptr),
                          &Destory);
    if (!session) return fail("GetProtocolObject2 failed", GetLibLastError());
    if (const int status = Login(session.get()); status != 0) {
        // A refusal (status 3: authentication failed, 4: host key rejected, ...) comes with error 0.
        return fail(("Login failed with status " + std::to_string(status)).c_str(), GetLibLastError());
    }
    // NULL with error 0 is an empty folder; a listing that failed comes with an error, and then
    // IsPathExist tells a missing folder (false, error 0) from another failure.
    const FileList list(List(session.get(), folder));
    if (const int code = GetLibLastError(); code != LIBERR_NONE) {
        if (!list && !IsPathExist(session.get(), folder) && GetLibLastError() == LIBERR_NONE)
            return fail("no such folder", 0);
        return fail("List failed", code);
    }

    std::vector<Row> rows{{"NAME", "SIZE", "TIME", "TYPE"}};
    for (const FileObject* entry = list.get(); entry; entry = entry->next) rows.push_back(describe(*entry));
    int nameWidth = 0, sizeWidth = 0;
    for (const Row& row : rows) {
        nameWidth = std::max(nameWidth, static_cast<int>(row.name.size()));
        sizeWidth = std::max(sizeWidth, static_cast<int>(row.size.size()));
    }
    for (const Row& row : rows)
        std::printf("%-*s  %*s  %-16s  %s\n", nameWidth, row.name.c_str(), sizeWidth, row.size.c_str(),
                    row.time.c_str(), row.type.c_str());
    return 0;
}
