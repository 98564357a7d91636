// Start-up, the single instance and shutdown of the built program.
#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "till.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::testing {
namespace {

using test_support::TempFolder;

// The folder is declared before the tills, so it is destroyed after their destructors have killed
// any child still running.
TEST(Startup, SingleInstanceExitAndSeedingOnce) {
    TempFolder dir;
    Till first(dir.path);
    ASSERT_EQ(first.start(), std::nullopt);
    const std::string url = files::read(dir.path / "running-url.txt");
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(first.port()));

    // Uses run(), not start(), because this process must end by itself while the first one keeps
    // serving; the unchanged URL file and the 200 show that the first was not disturbed.
    Till second(dir.path);
    EXPECT_EQ(second.run(), 0) << "a second start hands over and ends";
    EXPECT_EQ(files::read(dir.path / "running-url.txt"), url);
    EXPECT_EQ(first.get("/api/local-ready").status, 200);

    // The body is compared as text, so key order and spacing count too. wait() must come before
    // the file check, since the reply can arrive while the process is still shutting down.
    EXPECT_EQ(first.post("/api/exit", "{}").body, R"({"ok": true, "result": {}, "warning": null})");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_FALSE(fs::exists(dir.path / "running-url.txt"));

    Till again(dir.path);
    ASSERT_EQ(again.start(), std::nullopt);
    EXPECT_EQ(again.get("/api/state").json()["students"].size(), 27u) << "seeded only once";
    // The first Till keeps the token it read at its own start, even after its process has ended,
    // so the two starts can be compared.
    EXPECT_NE(again.token(), first.token());
}

TEST(Startup, FailuresAreLoggedAndCreateNoLedger) {
    TempFolder dir;
    Till synthetic(dir.path, {{"MEALTIX_TEST_MODE", "1"}});
    EXPECT_NE(synthetic.run(), 0);
    EXPECT_FALSE(fs::exists(dir.path / "tixel.sqlite"));
    const std::string log = files::read(dir.path / "startup-error.log");
    // The leading ": " and the closing line break pin the message to the end of a log line, after
    // whatever prefix holds the time.
    EXPECT_NE(log.find(": ТЕСТ: нужен е отделен синтетичен профил. Работният профил не се отваря.\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find('+'), std::string::npos) << "the time has no offset";

    // The same profile marked as a disposable sandbox starts.
    files::atomic_replace(dir.path / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    Till sandbox(dir.path, {{"MEALTIX_TEST_MODE", "1"}});
    ASSERT_EQ(sandbox.start(), std::nullopt);

    // A taken port stops start-up of another profile.
    TempFolder other;
    // Replaces the default port "0" set in launch(). The sandbox till must still be running here,
    // as it is what holds the port.
    Till blocked(other.path, {{"MEALTIX_PORT", std::to_string(sandbox.port())}});
    EXPECT_NE(blocked.run(), 0);
    EXPECT_NE(files::read(other.path / "startup-error.log").find("\n"), std::string::npos);
}

TEST(Startup, VerifiesAnUpdateBackup) {
    TempFolder dir;
    const fs::path backup = dir.path / "backup";
    fs::create_directories(backup / "profile");
    {
        // The inner scope closes the database before its file is hashed below.
        sql::Database db((backup / "profile" / "tixel.sqlite").string());
        db.exec("CREATE TABLE t (x)");
        db.exec("INSERT INTO t VALUES (1)");
    }
    const std::string digest = crypto::sha256_file_hex((backup / "profile" / "tixel.sqlite").string());
    files::atomic_replace(backup / "PROFILE-HASHES.json", json::storage(Json{{"tixel.sqlite", digest}}));
    // A path that is not empty is neither created nor removed by Till, so the last check sees just
    // what the program did.
    Till till(dir.path / "profile");
    EXPECT_EQ(till.run({"--verify-update-backup", backup.string()}), 0);
    // The digest stays the same and the key alone changes, to a name that climbs out of the
    // profile folder.
    files::atomic_replace(backup / "PROFILE-HASHES.json", json::storage(Json{{"../tixel.sqlite", digest}}));
    EXPECT_NE(till.run({"--verify-update-backup", backup.string()}), 0);
    EXPECT_NE(till.run({"--verify-update-backup", (dir.path / "missing").string()}), 0);
    EXPECT_FALSE(fs::exists(dir.path / "profile")) << "the check writes nothing to the profile";
}

}  // namespace
}  // namespace mealtix::testing
