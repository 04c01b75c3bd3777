// The smaller parts of the operating-system layer: PATH, the locale character set and where the
// library's file lies.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "platform/CodePage.h"
#include "platform/ModuleLocation.h"
#include "platform/PathVariable.h"
#include "platform_test_support.h"

namespace zy::platform {
namespace {

// ---- PATH ----

std::string longPathValue() {
    // Entries are appended until the value first exceeds 1500 characters, each with its own
    // number, so none repeats and none equals "/folder".
    std::string value = "/start";
    for (int i = 0; value.size() <= 1500; ++i) value += ":/some/folder/number" + std::to_string(i);
    return value;
}

TEST(PathWithFolderTest, AddsTheFolderOnceAndNeverAnEmptyOrSplitEntry) {
    struct Case {
        std::optional<std::string> current;  // nullopt: the variable is unset
        std::string folder;
        std::optional<std::string> expected;  // nullopt: PATH is left alone
    };
    // Kept in a variable because its row needs the same text twice, as input and as the start of
    // the expected result.
    const std::string longValue = longPathValue();
    // An unset and an empty variable both give the folder alone. A leading ":" would leave an
    // empty entry, which a PATH search takes as the current directory.
    const std::vector<Case> cases = {
        {std::nullopt, "/folder", "/folder"},
        {std::string(), "/folder", "/folder"},
        {std::string("/a:/b"), "/folder", "/a:/b:/folder"},
        {longValue, "/folder", longValue + ":/folder"},
        // Present already, wherever it stands.
        {std::string("/folder"), "/folder", std::nullopt},
        {std::string("/a:/folder:/b"), "/folder", std::nullopt},
        {std::string("/a:/folder"), "/folder", std::nullopt},
        // Only whole entries count.
        {std::string("/folder2:/a"), "/folder", "/folder2:/a:/folder"},
        {std::string("/fold"), "/folder", "/fold:/folder"},
        // A ":" would split the name, and "x:" would put the current directory on PATH.
        {std::string("/a"), "/odd:name", std::nullopt},
        {std::nullopt, "/odd:", std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace cuts the current value at 40 characters, so a failure in the long row stays
        // readable; substr returns shorter values whole.
        SCOPED_TRACE((c.current ? "current \"" + c.current->substr(0, 40) + "\"" : std::string("unset")) + " folder " +
                     c.folder);
        // An unset variable is passed as a null pointer, just as getenv reports it, while an empty
        // one stays a valid pointer to "". The two rows therefore exercise different inputs.
        EXPECT_EQ(pathWithFolder(c.current ? c.current->c_str() : nullptr, c.folder), c.expected);
    }
}

// PATH belongs to the whole process, so the fixture puts it back after each test; otherwise later
// tests would run with the values set here.
class PathVariableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied because a later setenv or unsetenv may invalidate the pointer that
        // getenv returned.
        if (const char* path = getenv("PATH")) saved_ = path;
    }
    void TearDown() override {
        // A variable that was unset at the start is removed again, not set to "", since the two
        // states are distinct.
        if (saved_)
            setenv("PATH", saved_->c_str(), 1);
        else
            unsetenv("PATH");
    }
    std::optional<std::string> saved_;
};

TEST_F(PathVariableTest, AddingChangesTheEnvironmentOnlyWhenTheFolderIsMissing) {
    setenv("PATH", "/a:/b", 1);
    EXPECT_EQ(addToPathVariable("/folder"), PathChange::Added);
    // The second call sees what the first one wrote, and the comparison below shows that the
    // folder still stands there only once.
    EXPECT_EQ(addToPathVariable("/folder"), PathChange::AlreadyPresent);
    ASSERT_NE(getenv("PATH"), nullptr);
    EXPECT_STREQ(getenv("PATH"), "/a:/b:/folder");
    // The ":" would turn this folder into the two entries "/x" and "y", so the call must refuse it
    // and leave the value untouched.
    EXPECT_EQ(addToPathVariable("/x:y"), PathChange::Refused);
    EXPECT_STREQ(getenv("PATH"), "/a:/b:/folder");

    // With no variable to extend, the folder becomes the whole value, without a separator.
    unsetenv("PATH");
    EXPECT_EQ(addToPathVariable("/other"), PathChange::Added);
    ASSERT_NE(getenv("PATH"), nullptr);
    EXPECT_STREQ(getenv("PATH"), "/other");
}

// ---- Locale character set ----

struct ConversionCase {
    const char* label;
    std::vector<uint32_t> codePoints;
    std::string expected;
    // Set only by a row that converts fewer code points than it lists.
    size_t count = SIZE_MAX;  // SIZE_MAX: all of codePoints
};

// Converts under whatever LC_CTYPE is current, so the caller must select the locale first.
void expectConversions(const std::vector<ConversionCase>& cases) {
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t count = c.count == SIZE_MAX ? c.codePoints.size() : c.count;
        // Comparing as std::string includes the length, so bytes after an embedded NUL count too.
        EXPECT_EQ(toLocaleCharset(c.codePoints.data(), count), c.expected);
    }
}

class LocaleCharsetTest : public ::testing::Test {
protected:
    // With nullptr setlocale only queries. Its result may be overwritten by the next call, hence
    // the copy in saved_.
    void SetUp() override { saved_ = setlocale(LC_CTYPE, nullptr); }
    void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }

    // Switches LC_CTYPE to the first candidate whose character set is `charset`.
    bool useLocaleWithCharset(const std::vector<const char*>& candidates, const std::string& charset) {
        // A name that setlocale accepts is not enough, since "en_US" may carry another character
        // set on some systems; localeCharset() decides. On false, LC_CTYPE may remain at the last
        // accepted candidate until TearDown restores it.
        for (const char* name : candidates)
            if (setlocale(LC_CTYPE, name) && strcasecmp(localeCharset().c_str(), charset.c_str()) == 0) return true;
        return false;
    }

    std::string saved_;
};

TEST_F(LocaleCharsetTest, CLocaleKeepsAsciiOnly) {
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    expectConversions({
        {"ascii", {'H', 'i', '!', ' ', '~'}, "Hi! ~"},
        {"e acute", {0xE9}, "?"},
        {"text goes on after a replacement", {'a', 0xE9, 0x20AC, 'b'}, "a??b"},
        {"a NUL is a zero byte like any other", {'a', 0, 'b'}, std::string("a\0b", 3)},
        {"count ends the text", {'a', 'b', 'c'}, "ab", 2},
    });
}

TEST_F(LocaleCharsetTest, Utf8LocaleEncodesEveryScalarValue) {
    if (!useLocaleWithCharset({"C.UTF-8", "C.utf8", "en_US.UTF-8"}, "UTF-8")) GTEST_SKIP() << "no UTF-8 locale";
    // 0x20AC splits into the bit groups 0010, 000010 and 101100, which give E2 82 AC. Surrogates
    // and values above 0x10FFFF are not scalar values and become "?". The last row expects 2 + 1 +
    // 2 = 5 bytes.
    expectConversions({
        {"e acute", {0xE9}, "\xC3\xA9"},
        {"euro sign", {0x20AC}, "\xE2\x82\xAC"},
        {"outside the basic plane", {0x1F600}, "\xF0\x9F\x98\x80"},
        {"last code point", {0x10FFFF}, "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate", {'a', 0xD800, 'b'}, "a?b"},
        {"lone low surrogate", {0xDFFF}, "?"},
        {"beyond Unicode", {0x110000}, "?"},
        {"a NUL is a zero byte like any other", {0xE9, 0, 0xE9}, std::string("\xC3\xA9\0\xC3\xA9", 5)},
    });
}

TEST_F(LocaleCharsetTest, Latin1LocaleReplacesWhatItCannotHold) {
    if (!useLocaleWithCharset({"en_US.ISO-8859-1", "de_DE.ISO-8859-1", "en_US.iso88591", "de_DE.iso88591",
                               "fr_FR.ISO-8859-1", "en_US", "de_DE"},
                              "ISO-8859-1"))
        GTEST_SKIP() << "no ISO-8859-1 locale";
    // Latin-1 stores 0xE9 as that single byte but has no euro sign. The expected literal is split
    // before "b" because "\xE9b" would be read as one longer hex escape.
    expectConversions({
        {"e acute", {0xE9}, "\xE9"},
        {"euro sign", {0x20AC}, "?"},
        {"text goes on after a replacement", {'a', 0x20AC, 0xE9, 'b'}, "a?\xE9" "b"},
        {"lone surrogate", {0xD800}, "?"},
    });

    // The converter follows a change of locale on the same thread.
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    expectConversions({{"e acute after switching to C", {0xE9}, "?"}});
}

// ---- Where the library's file lies ----

void markerInThisExecutable() {}

TEST(ModuleLocationTest, RecordsTheRealFileOfTheExecutable) {
    // The address of a function linked into the test program stands for its module, so the
    // recorded file must be this executable.
    recordLibraryFile(reinterpret_cast<const void*>(&markerInThisExecutable));
    char* real = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(real, nullptr);
    const std::filesystem::path executable(real);
    free(real);

    const std::string file = libraryFile();
    // Fatal on failure, because front() on an empty string is undefined.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.front(), '/');
    EXPECT_EQ(file, executable.string());
    EXPECT_EQ(libraryFolder(), executable.parent_path().string());
    EXPECT_EQ(scriptPath(), executable.parent_path().string() + "/ZYProtocolInterface.py");
    EXPECT_EQ(archivePath(), executable.parent_path().string() + "/zy.dat");
}

// The loader names the main program by its argv[0], which may be a bare name found on PATH or a
// path relative to a directory that is no longer current: the recorded file must not depend on it.
TEST(ModuleLocationTest, RecordsTheRealFileWhateverTheProgramIsCalled) {
    test::ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const std::string output = folder.file("output.txt");
    // The work happens in a child because chdir, the redirection and execl would change the test
    // process itself. Codes 120 to 122 mean a step failed before the new program ran; after a
    // successful execl the exit code is that program's own.
    pid_t child = test::runInChild([&] {
        if (chdir(folder.path().c_str()) != 0) return 120;
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) return 121;
        // The filter selects only the test above, so the new process does not start this one
        // again.
        execl("/proc/self/exe", "renamed_unit_tests", "--gtest_filter=ModuleLocationTest.RecordsTheRealFileOfTheExecutable",
              static_cast<char*>(nullptr));
        return 122;
    });
    // A failed fork gives -1, which waitpid would take as "any child".
    ASSERT_GT(child, 0);
    const int code = test::exitCodeOf(child);
    const std::string text = test::readWholeFile(output);
    EXPECT_EQ(code, 0) << text;
    // A filter that matches nothing can also exit with 0, so the summary must show that one test
    // really ran.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// A path without a slash comes back whole, "/x" gives an empty folder, and "/a/b/" loses just its
// final slash.
TEST(FolderOfTest, TakesEverythingBeforeTheLastSlash) {
    struct Case {
        const char* path;
        const char* folder;
    };
    for (const Case& c : {Case{"/a/b/c.so", "/a/b"}, Case{"noslash", "noslash"}, Case{"/x", ""},
                          Case{"rel/lib.so", "rel"}, Case{"/a/b/", "/a/b"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(folderOf(c.path), c.folder);
    }
}

}  // namespace
}  // namespace zy::platform
