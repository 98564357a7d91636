// What the built program leaves in its profile folder: who may read it, and what a
// killed backup left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "till.hpp"

namespace mealtix::testing {
namespace {

// lstat judges a symbolic link by itself, not by its target. The mask 07777 keeps the setuid,
// setgid and sticky bits, so a folder with mode 01700 does not pass for 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(ProfileFiles, EverythingTheTillWritesIsOwnerOnly) {
    Till till;
    const fs::path& profile = till.profile();
    // The widest umask: the till must not rely on the one it inherits.
    const mode_t inherited = ::umask(0);
    // The umask belongs to the whole process and is inherited by a child, so it stays at 0 until
    // start() returns. The result is kept and asserted only after the old mask is back: a failed
    // ASSERT leaves the test at once and would leave 0 behind for the tests that follow.
    const auto started = till.start();
    ::umask(inherited);
    ASSERT_EQ(started, std::nullopt);
    EXPECT_EQ(mode_of(profile), 0700u);
    for (const char* name : {"tixel.sqlite", "tixel.sqlite-wal", "tixel.sqlite-shm", "backup-status.json",
                             "running-url.txt", "application.lock"})
        EXPECT_EQ(mode_of(profile / name), 0600u) << name;

    // The settings change and the manual backup come before the walk, so that the files they cause
    // are among those whose modes are checked.
    ASSERT_EQ(till.post("/api/settings", Json{{"employee", "Мария"}}).status, 200);
    const Response manual = till.post("/api/backup-create", Json::object());
    ASSERT_EQ(manual.status, 200) << manual.body;
    int backups = 0;
    for (const auto& entry : fs::recursive_directory_iterator(profile)) {
        const fs::path& p = entry.path();
        // Only the first part of the relative path is compared, so a copy in backups/automatic
        // counts too, while tixel.sqlite in the profile's root does not.
        if (p.extension() == ".sqlite" && fs::relative(p, profile).begin()->string() == "backups") ++backups;
        EXPECT_EQ(mode_of(p), entry.is_directory() ? 0700u : 0600u) << p;
    }
    EXPECT_EQ(backups, 3) << "the manual one and the automatic ones of start-up and of the change";
}

TEST(ProfileFiles, StartUpRemovesOnlyTheCopiesAKilledBackupLeft) {
    Till till;
    const fs::path manual = till.profile() / "backups";
    const fs::path automatic = manual / "automatic";
    fs::create_directories(automatic);
    const std::string uuid = "3f2a7c1e-9b4d-4e8f-a1b2-c3d4e5f60718";
    const std::string backup = "20260105-081500-" + uuid + ".sqlite";
    const std::string leftover = backup + ".0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9.pending";
    const std::vector<fs::path> removed = {manual / leftover, automatic / ("auto-" + leftover)};
    // Each kept name misses one condition for removal: no pending ending, a middle part that is no
    // UUID, the wrong folder for its prefix, or a place outside the backup folders.
    const std::vector<fs::path> kept = {manual / backup,
                                        manual / (backup + ".not-a-uuid.pending"),
                                        automatic / leftover,  // a manual copy's name, but not in its folder
                                        till.profile() / leftover};
    for (const auto& p : removed) std::ofstream(p) << "half a copy";
    for (const auto& p : kept) std::ofstream(p) << "keep";
    // A folder and a link with the names of copies are no copies.
    const fs::path folder = manual / (backup + ".5d6e7f80-9a1b-4c2d-8e3f-405162738495.pending");
    fs::create_directory(folder);
    const fs::path link = automatic / ("auto-" + backup + ".9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d.pending");
    fs::create_symlink(manual / backup, link);

    ASSERT_EQ(till.start(), std::nullopt);
    // symlink_status does not follow links, so even a dangling link under this name would count as
    // still there.
    for (const auto& p : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(manual / backup)) << "the link's target is left alone";
}

}  // namespace
}  // namespace mealtix::testing
