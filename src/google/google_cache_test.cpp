/*
 * Takes one database through the life of the cached snapshot: a read before the table exists, a
 * snapshot and an error written and read back, then both forgotten. Members taken from the status
 * are checked against stored ones of the same name, and the rows are also read with plain SQL to
 * fix how each is encoded.
 */
#include "google/google_cache.hpp"

#include <gtest/gtest.h>

#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::TempFolder;

TEST(GoogleCache, ReadsTheEmptyDefaultAndComputesTheLiveMembersOnEveryRead) {
    TempFolder dir;
    Store store(dir.path / "tixel.sqlite");
    EXPECT_FALSE(store.has_table("google_cache"));
    // The wait of 1.2 seconds reads back as 2, so it is rounded up to whole seconds.
    const Json empty = google_cache::cache(store, {true, true, false, 1.2});
    EXPECT_EQ(json::storage(empty),
              R"({"requests": [], "records": [], "lastSuccess": "", "enabled": true, "error": "", "syncing": true, )"
              R"("pollingPaused": false, "retryInSeconds": 2})");
    EXPECT_FALSE(store.has_table("google_cache")) << "a read creates nothing";

    google_cache::initialize(store);
    // The stored enabled and syncing are true while the status below says false, so the read shows
    // which side wins.
    google_cache::replace_snapshot(store, Json{{"lastSuccess", "2026-12-18T08:00:00+02:00"}, {"enabled", true},
                                               {"syncing", true}, {"ученик", "Ана"}});
    // The error is recorded after the snapshot, since replacing a snapshot forgets it.
    google_cache::record_error(store, "Грешка от Google.");
    const Json read = google_cache::cache(store, {false, false, true, 0});
    EXPECT_EQ(read["lastSuccess"], "2026-12-18T08:00:00+02:00");
    EXPECT_EQ(read["ученик"], "Ана");
    EXPECT_EQ(read["enabled"], false) << "stored computed members are overwritten";
    EXPECT_EQ(read["syncing"], false);
    EXPECT_EQ(read["pollingPaused"], true);
    EXPECT_EQ(read["retryInSeconds"], 0);
    EXPECT_EQ(read["error"], "Грешка от Google.");

    // By key the error row comes ahead of the snapshot's, and the two steps below rely on that.
    auto q = store.db.prepare("SELECT key, body FROM google_cache ORDER BY key");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(1), R"("\u0413\u0440\u0435\u0448\u043a\u0430 \u043e\u0442 Google.")") << "the error is ASCII JSON";
    ASSERT_TRUE(q.step());
    EXPECT_NE(q.text(1).find("ученик"), std::string::npos) << "the snapshot keeps non-ASCII as it is";

    google_cache::delete_error(store);
    EXPECT_EQ(google_cache::stored_error(store), "");
    google_cache::clear(store);
    EXPECT_EQ(google_cache::stored_snapshot(store), std::nullopt);
}

}  // namespace
}  // namespace mealtix
