/*
 * Runs the file helpers against the real file system, in a scratch folder that the fixture builds
 * before a test and deletes after it. The tests look at the content read back, the permission bits
 * and the folder listing, which shows whether a temporary file was left behind. The last suite
 * needs no folder, since it only trims string views.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/errors.hpp"

namespace mealtix::files {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name and the process id keep tests that run in parallel out of each other's
        // folders.
        dir = fs::temp_directory_path() /
              ("mealtix_files_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "_" + std::to_string(::getpid()));
        // A crashed run whose process id is used again may have left files that would upset
        // listing().
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        // The iterator has no defined order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Keeps the nine permission bits and drops the file type.
        return st.st_mode & 0777;
    }

    fs::path dir;
};

TEST_F(FilesTest, ReplaceCreatesThenOverwritesAndLeavesNoTemporaryFile) {
    auto target = dir / "settings.json";
    // The explicit length keeps the nul and what follows it: 5 + 1 + 8 = 14 bytes.
    const std::string first("first\0with nul", 14);
    atomic_replace(target, first);
    EXPECT_EQ(read(target), first);

    atomic_replace(target, "second, longer than before");
    EXPECT_EQ(read(target), "second, longer than before");
    // Empty content gives write_all nothing to do, yet the old text must still go.
    atomic_replace(target, "");
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(listing(), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, ReplacedFilesAreOwnerOnly) {
    // Even under the widest umask, and over a file that others could read.
    const auto umask_before = ::umask(0);
    auto status = dir / "status.json";
    atomic_replace(status, "first");
    EXPECT_EQ(mode_of(status), 0600u);
    ::chmod(status.c_str(), 0644);
    // The rename brings in a new file, so the 0644 of the old one is not inherited.
    atomic_replace(status, "second");
    EXPECT_EQ(mode_of(status), 0600u);

    ::umask(0277);  // a private file stays readable and writable by its owner
    auto secret = dir / "secret";
    // This umask cuts the 0600 given to open down to 0400; only the fchmod for private files
    // brings the write bit back.
    atomic_replace(secret, "token", true);
    ::umask(umask_before);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(read(secret), "token");
}

TEST_F(FilesTest, ReplaceInMissingFolderThrowsAndCreatesNothing) {
    auto target = dir / "missing" / "file.txt";
    try {
        atomic_replace(target, "x");
        FAIL() << "no error";
    } catch (const FileError& e) {
        // The message must name the target that the caller knows, not the temporary file whose
        // creation failed.
        EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(listing().empty());
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryFile) {
    // A non-empty folder cannot be renamed over, so the failure comes after the write.
    auto target = dir / "busy";
    fs::create_directories(target / "inside");
    EXPECT_THROW(atomic_replace(target, "x"), FileError);
    EXPECT_EQ(listing(), std::vector<std::string>{"busy"});
}

TEST_F(FilesTest, ReadAppendAndSync) {
    auto log = dir / "start.log";
    append(log, "one\n");
    append(log, "two\n");
    EXPECT_EQ(read(log), "one\ntwo\n");
    EXPECT_NO_THROW(sync_path(log));
    EXPECT_NO_THROW(sync_path(dir));

    try {
        read(dir / "none");
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "none").string()), std::string::npos) << e.what();
    }
    // On Linux a folder opens read-only without error, so this reaches the failure branch after
    // the read call, which closes the descriptor before it throws.
    EXPECT_THROW(read(dir), FileError);  // a folder has no content to read
    EXPECT_THROW(append(dir / "missing" / "x.log", "x"), FileError);
    EXPECT_THROW(sync_path(dir / "none"), FileError);
}

TEST(WithoutBom, DropsOnlyOneLeadingMark) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"plain", "plain"},
        {"\xEF\xBB" "x", "\xEF\xBB" "x"},  // a partial mark is content
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
    };
    // The byte-order mark is invisible in plain output, so the input is printed with escapes.
    for (auto [in, out] : cases) EXPECT_EQ(without_bom(in), out) << testing::PrintToString(std::string(in));
}

}  // namespace
}  // namespace mealtix::files
