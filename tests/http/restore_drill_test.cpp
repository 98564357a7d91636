// The restore drill as staff start it from the page.
#include <gtest/gtest.h>

#include <thread>

#include <chrono>

#include "ledger/operational_safety.hpp"
#include "till.hpp"

namespace mealtix::testing {
namespace {

// The newest backup below backups/, as the drill picks it.
fs::path newest_backup(const fs::path& profile) {
    // An absent backup is thrown as an error, so the test fails here with a clear reason and not
    // later on an empty path.
    const auto file = operational_safety::newest_backup(profile);
    if (!file) throw std::runtime_error("no backup in the profile");
    return *file;
}

// Gives the names and not just their number, so a failed comparison shows which folder was left.
// The sandbox may not exist yet, and iterating over a missing folder would throw.
std::vector<std::string> drill_folders(const fs::path& profile) {
    std::vector<std::string> out;
    const fs::path sandbox = profile / "restore-sandbox";
    if (!fs::exists(sandbox)) return out;
    for (const auto& e : fs::directory_iterator(sandbox))
        if (e.path().filename().string().starts_with("restore-drill-")) out.push_back(e.path().filename().string());
    return out;
}

// The verification worker checks the start-up backup in a drill folder of its own at
// once; wait for its status so the folders counted below are the request's alone.
void wait_for_startup_verification(const fs::path& profile) {
    // Waits at most 400 times 25 ms, 10 seconds. The ASSERT below ends only this helper, not the
    // test.
    for (int i = 0; i < 400 && !fs::exists(profile / "restore-verification.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(profile / "restore-verification.json"));
}

TEST(RestoreDrill, AFreshProfileVerifiesItsStartUpBackup) {
    Till till;
    ASSERT_EQ(till.start(), std::nullopt);
    wait_for_startup_verification(till.profile());
    const Response r = till.post("/api/restore-drill", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json envelope = r.json();
    EXPECT_EQ(envelope["ok"], true);
    EXPECT_TRUE(envelope["warning"].is_null()) << "a drill takes no backup";
    const Json result = envelope["result"];

    std::vector<std::string> members;
    for (const auto& [k, v] : result.items()) members.push_back(k);
    // The whole list is compared, so an added, missing or moved field fails the test.
    EXPECT_EQ(members, (std::vector<std::string>{"ok", "checkedAt", "tables", "reopened", "sourceUnchanged",
                                                 "operationsSent", "oauthIncluded"}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_TRUE(result["checkedAt"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(result["operationsSent"], 0);
    EXPECT_EQ(result["oauthIncluded"], false);
    // Only these tables are required by name; the comparison of fingerprints below covers whatever
    // else the backup holds.
    for (const char* table : {"sales", "closed", "events", "imports", "requests", "settings", "students"})
        EXPECT_TRUE(result["tables"].contains(table)) << table;

    auto backup = operational_safety::open_read_only(newest_backup(till.profile()));
    // The fingerprint is taken again from the backup itself, opened read-only. This works because
    // the drill makes no backup that would have become the newest in between.
    EXPECT_EQ(result["tables"], operational_safety::fingerprint(backup));
    EXPECT_EQ(files::read(till.profile() / "restore-sandbox" / ".synthetic-sandbox"), "LOCAL_SYNTHETIC_ONLY");
    // The drill's own folder is gone afterwards; only the sandbox with its marker stays.
    EXPECT_EQ(drill_folders(till.profile()), std::vector<std::string>{});
}

TEST(RestoreDrill, ANewestFileThatIsNoLedgerIsRefused) {
    Till till;
    ASSERT_EQ(till.start(), std::nullopt);
    wait_for_startup_verification(till.profile());
    const fs::path stranger = till.profile() / "backups" / "zz-stranger.sqlite";
    fs::create_directories(stranger.parent_path());
    {
        // The inner block closes the database before its time is set, since a later write on
        // closing could change that time again.
        sql::Database db(stranger.string());
        db.exec("CREATE TABLE notes (body TEXT)");
    }
    // An hour ahead makes this file the newest one whatever backups the till has just written, so
    // the drill has to pick it.
    fs::last_write_time(stranger, fs::file_time_type::clock::now() + std::chrono::hours(1));

    const Response r = till.post("/api/restore-drill", "{}");
    EXPECT_EQ(r.status, 400);
    // The whole body is compared, so the refusal carries the error and nothing else.
    EXPECT_EQ(r.body, json::storage(Json{{"error", "Не е архив на Tixel."}}));
    // A refused drill must clean up as well as a successful one.
    EXPECT_EQ(drill_folders(till.profile()), std::vector<std::string>{});
}

}  // namespace
}  // namespace mealtix::testing
