/*
 * Exercises the backup code from three sides: the retention rule on bare file names, the folder
 * and status operations on a temporary profile, and restores into an open ledger. Times come from
 * fixed local moments where names or ages matter, so the results don't depend on the day of the
 * run. The Profile fixture supplies a fresh directory, the maintenance lock and the workers;
 * Restore adds an open ledger and builds archives carrying that ledger's device. Refused restores
 * are judged by comparing a dump of the whole ledger before and after, and by looking for leftover
 * files. Tests that start a background prune wait for it by taking the maintenance lock, which is
 * held until the prune has ended.
 */
#include "ledger/backups.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
// GCC 12 warns inside its own <regex> at some optimisation levels.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "bridge/bridge.hpp"
#include "bridge/notes_store.hpp"
#include "google/reserve_transfers.hpp"
#include "ledger/sale_columns.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "ledger/trusted_clock.hpp"
#include "shell/restore_checks.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::backups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The instant at which this computer's local wall clock shows the given time.
clock::TimePoint local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime decide whether daylight saving time applies on that date. A
    // fixed 0 would shift summer moments by an hour wherever the local zone observes it.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

// Pads to two digits. Values are expected to be non-negative: a negative one would get the zero in
// front of its sign.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// An automatic backup name of a local date and time; the counter makes names distinct.
std::string auto_name(year_month_day d, const std::string& time, int counter = 0) {
    // The fixed part is 24 characters and the counter fills 12 more, which gives the 36 that
    // kPattern asks for; with the terminator that is 37 of the 40 bytes. Zero padding also makes
    // the order of the names follow the counter when date and time are equal, as the test of ties
    // needs.
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", counter);
    // The year is written without padding, so the eight-digit date group comes out right for years
    // of four digits.
    return "auto-" + std::to_string(int(d.year())) + two(unsigned(d.month())) + two(unsigned(d.day())) + "-" +
           time + "-" + uuid + ".sqlite";
}

// Goes through sys_days because a year_month_day has no arithmetic in days. That makes month and
// year ends come out right: 30 days before 2027-03-31 is 2027-03-01.
year_month_day days_before(year_month_day d, int n) { return year_month_day{sys_days(d) - days(n)}; }

// Thirty files earlier today, so that the rule "30 newest" is used up and the day and
// month rules alone decide about the other files.
std::vector<std::string> thirty_today(year_month_day today) {
    std::vector<std::string> out;
    // The times run from 11:00 to 11:29, before the noon at which the cases are judged, so none of
    // these files counts as dated in the future. Counters from 100 keep their names apart from the
    // single files numbered 1 to 14.
    for (int i = 0; i < 30; ++i) out.push_back(auto_name(today, "11" + two(i) + "00", 100 + i));
    return out;
}

// Covers the three rules that can keep a file: being among the 30 newest, being the newest of a
// recent day, and being the newest of a recent month. Each case arranges its names so that one
// rule or boundary decides the outcome.
TEST(Retention, Rules) {
    const year_month_day jan10{year(2027), month(1), day(10)};
    const year_month_day mar31{year(2027), month(3), day(31)};
    const std::string yesterday = auto_name(days_before(jan10, 1), "235959", 1);
    // Together with age30 this marks the edge of the day rule. March is already represented by
    // today's newer files, so the month rule can't rescue the file of 1 March, and its age of 30
    // days decides.
    const std::string age29 = auto_name(days_before(mar31, 29), "120000", 2);  // 2027-03-02
    const std::string age30 = auto_name(days_before(mar31, 30), "120000", 3);  // 2027-03-01, today's month
    // Distance counts calendar months and not days: from February 2026 to January 2027 is 12 + 1 -
    // 2 = 11, the last distance that still keeps a file. January 2026 is at 12 and goes, although
    // its file is from the very last second of that month.
    const std::string feb_new = auto_name({year(2026), month(2), day(20)}, "090000", 4);  // distance 11
    const std::string feb_old = auto_name({year(2026), month(2), day(3)}, "090000", 5);   // older, same month
    const std::string jan = auto_name({year(2026), month(1), day(31)}, "235959", 6);      // distance 12
    const std::string dec = auto_name({year(2026), month(12), day(1)}, "080000", 7);      // distance 1
    const std::string future = auto_name({year(2027), month(2), day(1)}, "080000", 8);    // after now
    // None of these may appear in either list. Were one put in the remove list, pruning would
    // delete a file that isn't an automatic backup with a valid moment.
    const std::vector<std::string> ignored = {
        "auto-20261332-120000-00000000-0000-4000-8000-000000000009.sqlite",  // month 13
        "auto-20260230-120000-00000000-0000-4000-8000-000000000010.sqlite",  // 30 February
        "auto-20261201-246000-00000000-0000-4000-8000-000000000011.sqlite",  // hour 24
        "auto-00001201-120000-00000000-0000-4000-8000-000000000012.sqlite",  // year 0
        "20261201-120000-00000000-0000-4000-8000-000000000013.sqlite",       // a manual backup
        "auto-20261201-120000-00000000-0000-4000-8000-00000000000A.sqlite",  // upper-case hex
        "auto-20261201-120000-00000000-0000-4000-8000-000000000014.sqlite.0.pending",
    };
    std::vector<std::string> same_day;  // 31 of today: the oldest has no rule left
    // Times run from 08:00 to 08:30. The 30 newest are 08:01 to 08:30; 08:00 is left over, and
    // both its day and its month already have a newer file, so it goes.
    for (int i = 0; i < 31; ++i) same_day.push_back(auto_name(jan10, "08" + two(i) + "00", 200 + i));
    // The file of 1 February 2027 is the newest of the 31 and takes one of the 30 places. That
    // pushes out the 11:00 file of today, the front of the vector.
    std::vector<std::string> with_future = thirty_today(jan10);  // a file dated after now displaces one
    with_future.push_back(future);
    std::vector<std::string> same_moment;  // 31 of one old moment: ties go by name
    // Forty days before 2027-01-10 is 2026-12-01, beyond the day rule. December's place goes to
    // the highest name, counter 330, so the lowest, counter 300, has nothing to keep it.
    for (int i = 0; i < 31; ++i) same_moment.push_back(auto_name(days_before(jan10, 40), "080000", 300 + i));

    struct Case {
        const char* what;
        year_month_day today;
        bool thirty_newer;  // thirty more files of today use up the "30 newest"
        std::vector<std::string> names;
        std::vector<std::string> removed;  // of names; the others stay
    };
    const std::vector<Case> cases = {
        {"31st newest kept by the day rule", jan10, true, {yesterday}, {}},
        {"31st newest of a day already kept goes", jan10, false, same_day, {same_day.front()}},
        {"age 29 stays, age 30 goes", mar31, true, {age29, age30}, {age30}},
        {"newest of each month up to distance 11 across the year boundary", jan10, true,
         {feb_new, feb_old, jan, dec}, {feb_old, jan}},
        {"a file after now counts only among the newest", jan10, false, with_future, {with_future.front()}},
        {"equal moments ordered by name", jan10, false, same_moment, {same_moment.front()}},
        {"invalid moments and other names are never considered", jan10, true, ignored, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names = c.names;
        const auto newer = thirty_today(c.today);
        // With the extra files the names under test start at position 31, so the count of 30 no
        // longer protects them.
        if (c.thirty_newer) names.insert(names.end(), newer.begin(), newer.end());
        const Retention r = retention(names, local(int(c.today.year()), int(unsigned(c.today.month())),
                                                   int(unsigned(c.today.day())), 12));
        // Comparing as sets leaves the order within the lists out of this test; the ends of the
        // newest-first order are looked at in the next one.
        const std::set<std::string> removed(r.remove.begin(), r.remove.end());
        EXPECT_EQ(removed, std::set<std::string>(c.removed.begin(), c.removed.end()));
        const std::set<std::string> kept(r.keep.begin(), r.keep.end());
        for (const auto& n : names) {
            const bool considered = std::find(ignored.begin(), ignored.end(), n) == ignored.end();
            // States the full partition: a considered name is in exactly one list, and an ignored
            // name isn't kept. The comparison of the removed set above shows that it isn't removed
            // either.
            EXPECT_EQ(kept.count(n) > 0, considered && !removed.count(n)) << n;
        }
    }
}

TEST(Retention, FortyDaysAndFortyFiveInAnHour) {
    // Half past twelve lies after the last file of the hour, 11:44, so all 45 are in the past. The
    // 30 kept are 11:15 to 11:44, and the list begins with 11:44.
    const auto now = local(2027, 1, 10, 12, 30);
    std::vector<std::string> hour;
    for (int i = 0; i < 45; ++i) hour.push_back(auto_name({year(2027), month(1), day(10)}, "11" + two(i) + "00", i));
    EXPECT_EQ(retention(hour, now).keep.size(), 30u);
    EXPECT_EQ(retention(hour, now).keep.front(), hour.back());

    // One a day for 40 days back from 2027-01-10: the 30 newest only, since the newest
    // files of January 2027 and December 2026 are among them.
    std::vector<std::string> daily;
    // Index i is the age in days. Index 29 is 2026-12-12, the last of the 30; indexes 30 to 39 are
    // 11 to 2 December, too old for the day rule and not the newest of their month.
    for (int i = 0; i < 40; ++i) daily.push_back(auto_name(days_before({year(2027), month(1), day(10)}, i), "100000", i));
    const Retention r = retention(daily, now);
    EXPECT_EQ(r.keep.size(), 30u);
    EXPECT_EQ(r.keep.back(), daily[29]);
}

TEST(Retention, ConsidersExactlyTheNamesOfThePattern) {
    // The expected result is computed from kPattern itself, so this ties the names that
    // retention() accepts to the published pattern. The list holds near misses such as seven
    // digits in both groups, a letter O among the digits, a 35-character identifier, and text
    // before or after an otherwise good name.
    const std::regex pattern(kPattern);
    const std::string uuid = "0f0e0d0c-0b0a-4000-8000-0123456789ab";
    for (const std::string& name : std::vector<std::string>{"auto-20270110-120000-" + uuid + ".sqlite",
                                   "auto-20270110-120000-------------------------------------.sqlite",
                                   "auto-20270110-120000-" + uuid + ".sqlite-wal",
                                   "auto-20270110-120000-" + uuid + ".SQLITE",
                                   "auto-2027011-1200000-" + uuid + ".sqlite",
                                   "auto-20270110-120000-" + uuid.substr(1) + ".sqlite",
                                   "xauto-20270110-120000-" + uuid + ".sqlite",
                                   "auto-20270110-120000-" + uuid + "x.sqlite",
                                   "auto-2027O110-120000-" + uuid + ".sqlite",
                                   "20270110-120000-" + uuid + ".sqlite"}) {
        SCOPED_TRACE(name);
        // Each list has a single name, and the matching ones are dated at the very noon used as
        // now. The 30 newest therefore keep whatever is considered at all, and a size of 0 means
        // the name was ignored.
        EXPECT_EQ(retention({name}, local(2027, 1, 10)).keep.size(), std::regex_match(name, pattern) ? 1u : 0u);
    }
}

// ---------------------------------------------------------------- files

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        // A new UUID for each test keeps parallel or repeated runs out of each other's files.
        dir = fs::temp_directory_path() / ("mealtix-backups-" + crypto::uuid4());
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The calls take an error code so that a failed clean-up doesn't throw out of TearDown.
        // Owner rights are added first, since entries can't be removed from a directory that its
        // owner may not write to.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // A folder that doesn't exist gives an empty list, the same as an empty folder, because the
    // error code is dropped. The result is sorted, which the binary searches and the comparisons
    // with whole lists rely on.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    // Names in the profile directory that begin with "restore-". The restore tests expect none to
    // be left, whether the restore succeeded or was refused.
    std::vector<std::string> restore_files() {
        std::vector<std::string> out;
        for (const auto& n : names(dir))
            if (n.starts_with("restore-")) out.push_back(n);
        return out;
    }

    fs::path dir;
    // Backups keeps references to the lock and the workers, so both must outlive it. The lock is
    // declared before the workers and therefore destroyed after them; a prune running on the
    // workers still has to release it.
    MaintenanceLock lock;
    Workers workers;
};

TEST_F(Profile, PruneTouchesOnlyPlainAutomaticFiles) {
    const auto now = local(2027, 1, 10);
    const year_month_day today{year(2027), month(1), day(10)};
    const fs::path folder = dir / "automatic";
    fs::create_directories(folder);
    std::vector<std::string> files;
    // The 35 files run from 10:00 to 10:34. Five are beyond the 30 newest and share their day with
    // newer ones, so 10:00 to 10:04 must go.
    for (int i = 0; i < 35; ++i) {
        files.push_back(auto_name(today, "10" + two(i) + "00", i));
        touch(folder / files.back());
    }
    // The link and the directory carry valid automatic names, so it is their kind and not their
    // name that excludes them. March 2026 is ten months back: if they were counted, the month rule
    // would keep the newer one and the result of prune() would be 31.
    const std::string link = auto_name({year(2026), month(3), day(1)}, "100000", 90);
    const std::string manual = "20260301-100000-00000000-0000-4000-8000-000000000091.sqlite";
    const std::string month13 = "auto-20261301-100000-00000000-0000-4000-8000-000000000092.sqlite";
    const std::string folder_like = auto_name({year(2026), month(3), day(2)}, "100000", 93);
    touch(dir / "target");
    fs::create_symlink(dir / "target", folder / link);
    touch(folder / manual);
    touch(folder / month13);
    fs::create_directory(folder / folder_like);

    EXPECT_EQ(Backups::prune(folder, now), 30);
    const auto left = names(folder);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(std::binary_search(left.begin(), left.end(), files[i])) << files[i];
    for (const auto& kept : {files[5], files[34], link, manual, month13, folder_like})
        EXPECT_TRUE(std::binary_search(left.begin(), left.end(), kept)) << kept;
    // The link's target must survive as well: nothing may be deleted through a link.
    EXPECT_TRUE(fs::exists(dir / "target"));
}

TEST_F(Profile, RemovesOnlyTheCopiesInProgressThatACrashLeft) {
    // No clock is passed, since recognising an abandoned copy depends on its name, kind and
    // folder, not on its age.
    Backups b(dir, lock, workers);
    const fs::path manual = dir / "backups", automatic = manual / "automatic";
    fs::create_directories(automatic);
    const std::string id = "00000000-0000-4000-8000-000000000001";
    const std::string copy = ".9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a.pending";
    const std::string backup = "20270110-090507-" + id + ".sqlite";
    // One removable file per folder, each in the form of that folder's own names: without "auto-"
    // in backups/, with it in backups/automatic.
    const std::vector<fs::path> removed = {manual / (backup + copy), automatic / ("auto-" + backup + copy)};
    // Each entry departs from a removable file in its suffix, its base name or its folder. The
    // finished backups at the top are the ones whose loss would matter most; the others guard
    // against a loose match.
    const std::vector<fs::path> kept = {
        manual / backup,
        automatic / ("auto-" + backup),
        manual / (backup + ".9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A.pending"),          // upper-case
        manual / (backup + ".9f8e7d6c5b4a43928170-6f5e4d3c2b1a----.pending"),          // not 8-4-4-4-12
        manual / (backup + ".0.pending"),
        manual / (backup + copy + ".x"),
        manual / ("x" + backup + copy),
        manual / ("20271310-090507-" + id + ".sqlite" + copy),                        // month 13
        manual / ("20270110-090507-" + std::string(36, '-') + ".sqlite" + copy),      // no UUID in the name
        manual / ("auto-" + backup + copy),                                           // the other folder's
        automatic / (backup + copy),
        dir / (backup + copy),                                                        // not a backup folder
    };
    for (const auto& p : removed) touch(p);
    for (const auto& p : kept) touch(p);
    // The directory and the link below have names that would qualify. They differ by one second
    // from the removed files, so they can exist beside them, and their kind alone must save them.
    const fs::path folder = manual / ("20270110-090508-" + id + ".sqlite" + copy);
    fs::create_directory(folder);
    const fs::path link = automatic / ("auto-20270110-090508-" + id + ".sqlite" + copy);
    // The link points to an existing backup, so following it instead of looking at the link itself
    // would see a plain file.
    fs::create_symlink(manual / backup, link);

    EXPECT_EQ(b.remove_abandoned_copies(), 2);
    for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(link));

    // Without the folders there is nothing to do.
    Backups fresh(dir / "fresh", lock, workers);
    // Missing folders count as nothing to delete and don't raise an error, which matters at the
    // first start on an empty profile.
    EXPECT_EQ(fresh.remove_abandoned_copies(), 0);
}

TEST_F(Profile, ConcurrentPrunesToleratesVanishedFiles) {
    const auto now = local(2027, 1, 10);
    const fs::path folder = dir / "automatic";
    fs::create_directories(folder);
    // One file per second from 10:00:00 to 10:04:59, in order of i. With 270 files to delete, the
    // four threads are likely to list files that another thread then removes first.
    for (int i = 0; i < 300; ++i) touch(folder / auto_name({year(2027), month(1), day(10)}, "10" + two(i / 60) + two(i % 60), i));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // An exception that leaves a thread's function ends the process, so it is caught here
            // and counted for the main thread to check after the joins.
            try {
                Backups::prune(folder, now);
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // The threads agree on the result whatever each of them managed to list: the 30 newest are
    // never deleted, so they are in each listing and the same files stay.
    EXPECT_EQ(names(folder).size(), 30u);
}

TEST_F(Profile, ScheduleSkipsWhileTheLockIsHeldAndReleasesIt) {
    const auto now = local(2027, 1, 10);
    // The clock captures now by reference and may be called from the pruning thread, so now has to
    // live until the last prune has ended.
    Backups b(dir, lock, workers, [&] { return now; });
    const fs::path folder = dir / "automatic";
    fs::create_directories(folder);
    for (int i = 0; i < 40; ++i) touch(folder / auto_name({year(2027), month(1), day(10)}, "10" + two(i) + "00", i));

    ASSERT_TRUE(lock.try_acquire());  // a cleanup is running
    b.schedule(folder);
    // A skipped prune gives no signal to wait for, so the test allows 100 ms in which a wrongly
    // started one would show up as deleted files.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(names(folder).size(), 40u);
    lock.release();

    b.schedule(folder);
    // schedule() takes the lock before it returns and the pruning thread gives it back at the end.
    // The first successful acquire therefore means that the prune is over. The loop waits up to
    // about two seconds, 200 times 10 ms, so that a lock never released fails the test and doesn't
    // hang it.
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = lock.try_acquire();
        if (!free) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(free) << "the pruning thread must release the lock";
    // The loop ended holding the lock. Without this release the next schedule() would be skipped.
    lock.release();
    EXPECT_EQ(names(folder).size(), 30u);

    // A folder that cannot be read ends the prune quietly, and the lock is free again.
    b.schedule(dir / "missing");
    free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = lock.try_acquire();
        if (!free) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(free);
    if (free) lock.release();
}

// Reads bytes 18 and 19 of the SQLite header, the write and read versions of the file format. Both
// are 1 for a rollback-journal database and 2 for one in WAL mode, so the result is "11" or "22".
// A file that is too short gives "00".
std::string header_versions(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(18);
    char v[2] = {0, 0};
    in.read(v, 2);
    return std::to_string(int(v[0])) + std::to_string(int(v[1]));
}

TEST_F(Profile, BackupIsAVerifiedSingleFileCopyNamedByTheClock) {
    const auto now = local(2027, 1, 10, 9, 5, 7);
    Store store(dir / "tixel.sqlite");
    // The marker row lets the test tell a copy of this ledger's contents from a merely well-formed
    // database. The store stays open, so the backup is taken from a ledger in use.
    store.atomic_write([&] { store.db.run("INSERT INTO imports(id) VALUES ('marker')"); });
    Backups b(dir, lock, workers, [&] { return now; });

    // Before the first backup the status still has both members, with null and an empty text, so a
    // reader needn't handle missing ones.
    EXPECT_EQ(b.backup_status(), Json({{"lastBackup", nullptr}, {"error", ""}}));
    const fs::path manual = b.backup();
    EXPECT_EQ(manual.parent_path(), dir / "backups");
    const std::string manual_name = manual.filename().string();
    // The length adds up as 16 for "20270110-090507-", 36 for the UUID and 7 for ".sqlite", which
    // rules out anything extra between the parts.
    EXPECT_TRUE(manual_name.starts_with("20270110-090507-") && manual_name.ends_with(".sqlite") &&
                manual_name.size() == 16 + 36 + 7)
        << manual;
    // Opening the copy leaves no side files: it is a rollback-journal database.
    EXPECT_EQ(header_versions(manual), "11");
    {
        // The inner scope closes the copy before the folder is listed. The listing then shows that
        // neither the backup nor opening its result left a journal, log or pending file behind.
        sql::Database copy(manual.string());
        EXPECT_EQ(copy.integrity_check(), "ok");
        auto q = copy.prepare("SELECT id FROM imports");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.text(0), "marker");
    }
    EXPECT_EQ(names(dir / "backups"), std::vector<std::string>{manual.filename().string()});
    // The stamp is made from the same fixed clock, so the recorded time must be the moment of the
    // backup to the last digit.
    EXPECT_EQ(b.backup_status(), Json({{"lastBackup", stamp([&] { return now; })}, {"error", ""}}));

    const fs::path automatic = b.automatic_backup();
    EXPECT_EQ(automatic.parent_path(), dir / "backups" / "automatic");
    EXPECT_TRUE(automatic.filename().string().starts_with("auto-20270110-090507-"));
    // Ties the name generator to the retention rule: an automatic backup whose name was not
    // recognised would never be pruned.
    EXPECT_EQ(retention({automatic.filename().string()}, now).keep.size(), 1u);  // it matches the pattern
    // The prune it scheduled is done once the lock is free.
    for (int i = 0; i < 200 && !lock.try_acquire(); ++i) std::this_thread::sleep_for(milliseconds(10));
    lock.release();
    EXPECT_EQ(names(dir / "backups" / "automatic"), std::vector<std::string>{automatic.filename().string()});

    // An explicit target is replaced in one step.
    const fs::path target = dir / "elsewhere.sqlite";
    touch(target);
    // The target already holds one character that is no database. An intact result under the same
    // path shows that the old content was replaced, not appended to or kept.
    EXPECT_EQ(b.backup(target), target);
    EXPECT_EQ(sql::Database(target.string()).integrity_check(), "ok");
}

TEST_F(Profile, FailedBackupsLeaveNoFileAndRecordTheError) {
    {
        // Opening the store creates the ledger and leaving the scope closes it. The backup then
        // works from the file in the profile, without an open Store.
        Store store(dir / "tixel.sqlite");
    }
    Backups b(dir, lock, workers, [] { return local(2027, 1, 10); });
    b.backup();
    // Remembered from a successful backup, so that the later failures can be shown to leave the
    // time of the last good copy alone.
    const Json last = b.backup_status()["lastBackup"];

    // "backups" is a file: the folder cannot be made (this works as root, too).
    fs::remove_all(dir / "backups");
    touch(dir / "backups");
    // backup() and automatic_backup() pass the failure on to the caller. best_effort_backup()
    // swallows it and writes its text to the status, where it must appear beside the unchanged
    // lastBackup.
    EXPECT_ANY_THROW(b.backup());
    EXPECT_ANY_THROW(b.automatic_backup());
    b.best_effort_backup();
    const Json status = b.backup_status();
    EXPECT_EQ(status["lastBackup"], last);
    EXPECT_FALSE(status["error"].get<std::string>().empty());
    fs::remove(dir / "backups");

    // Non-ASCII is escaped in the file; members are merged.
    b.record_backup_status(Json{{"error", "грешка"}});
    // Pins the exact bytes of the status file: the order of the members, the spaces after colon
    // and comma, and lower-case escapes. The earlier lastBackup is still there although only the
    // error was passed in, which shows the merge.
    EXPECT_EQ(files::read(b.status_file()),
              "{\"lastBackup\": " + last.dump() + ", \"error\": \"\\u0433\\u0440\\u0435\\u0448\\u043a\\u0430\"}");
    EXPECT_FALSE(fs::exists(b.status_file().string() + ".tmp"));
    std::ofstream(b.status_file()) << "{broken";
    // An unreadable status file counts as no status at all, so damage to it can't make
    // backup_status() throw.
    EXPECT_EQ(b.backup_status(), Json({{"lastBackup", nullptr}, {"error", ""}}));
}

// Request threads record the status at once: every reading sees one whole record, and
// no thread's members are lost to another's merge.
TEST_F(Profile, ConcurrentStatusRecordsNeitherBreakNorLoseEachOther) {
    Backups b(dir, lock, workers);
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> broken{0}, mixed{0};
    std::thread reader([&] {
        while (!done) {
            try {
                // Reads the file directly while the writers replace it. A half-written record
                // would fail to parse and count as broken.
                const Json s = json::parse(files::read(b.status_file()));
                // Each record sets both members to the same value, for example "a17". A reading
                // where they differ would show a mixture of two records.
                if (s["lastBackup"] != s["error"]) ++mixed;
            } catch (const FileError&) {
                // Not written yet.
            } catch (const std::exception&) {
                ++broken;
            }
        }
    });
    auto writer = [&](const std::string& tag) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string value = tag + std::to_string(i);
            // The member named by the tag belongs to one writer alone, and the other writer must
            // carry it along when it merges. If reading, merging and writing weren't one step, a
            // writer could put back an older value of the other's member or drop it.
            b.record_backup_status(Json{{"lastBackup", value}, {"error", value}, {tag, i}});
        }
    };
    std::thread first(writer, "a"), second(writer, "b");
    first.join();
    second.join();
    // Set after both writers have been joined, so the reader keeps checking throughout the writing
    // and then stops.
    done = true;
    reader.join();
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(mixed, 0);
    const Json last = b.backup_status();
    // The last round of each writer is 299. Finding it for both tags means that whichever thread
    // wrote last kept the other's final value.
    EXPECT_EQ(last["a"], kRounds - 1);
    EXPECT_EQ(last["b"], kRounds - 1);
    for (const auto& name : names(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(Profile, DamagedLedgerGivesInvalidArchiveAndNoFile) {
    const fs::path ledger = dir / "tixel.sqlite";
    {
        sql::Database db(ledger.string());
        db.exec("PRAGMA page_size=4096; CREATE TABLE t(a TEXT); CREATE INDEX t_a ON t(a)");
        // 3000 rows of 100 characters, stored in the table and again in its index, make a file far
        // longer than the place overwritten below.
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO t SELECT printf('%0100d', i) FROM n");
    }
    {
        // Overwrite the middle of a b-tree page; the header stays readable.
        std::fstream f(ledger, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 82120 is 200 bytes into the 21st page, and the 600 bytes written end within that
        // page. The database can still be opened, so the damage must be found by verifying the
        // copy and not by a failure to open it.
        f.seekp(4096 * 20 + 200);
        const std::string junk(600, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    Backups b(dir, lock, workers);
    try {
        b.backup();
        FAIL() << "a damaged copy must be refused";
    } catch (const RuleError& e) {
        EXPECT_STREQ(e.what(), "Невалиден архив");
    }
    // An empty folder shows that the refused copy was removed under its pending name as well as
    // its final one.
    EXPECT_TRUE(names(dir / "backups").empty());
    EXPECT_TRUE(b.backup_status()["lastBackup"].is_null());
}

// ---------------------------------------------------------------- restore

constexpr const char* kMonday = "2026-12-14";

// A sale with one lunch on the first of five days. A null week leaves the member out altogether,
// while an empty string keeps it with no value; the tests need both, since a snapshot sale may
// have an empty week and a local one may not.
Json sale_body(const std::string& id, const std::string& source, const Json& week = kMonday) {
    Json days = Json::array();
    for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", false}});
    Json s{{"id", id},       {"student", "s1"}, {"days", days},  {"total", 360},     {"status", "active"},
           {"revision", 1},  {"source", source}, {"name", "Ива"}, {"grade", 1},      {"letter", "А"}};
    if (!week.is_null()) s["week"] = week;
    return s;
}

// A sale row as the till writes it, its derived columns with it.
void put_sale(sql::Database& db, const Json& body) {
    // The body is bound once as ?4 and used twice: stored as it is, and as the source of the
    // expressions that fill the derived columns. The columns therefore agree with the body. A body
    // without a week gets an empty week column.
    db.run("INSERT INTO sales(id, student, week, body, revision, " + sale_columns::names() +
               ") VALUES (?1, ?2, ?3, ?4, 1, " + sale_columns::values("?4") + ")",
           body.value("id", std::string()), "s1", body.value("week", std::string()), json::storage(body));
}

// A dump of the whole database for comparison. Equal dumps before and after are how these tests
// show that a refused restore changed nothing.
std::string contents(sql::Database& db) { return test_support::database_contents(db); }

class Restore : public Profile {
protected:
    void SetUp() override {
        Profile::SetUp();
        live.emplace(dir / "tixel.sqlite");
        live->db.run("INSERT INTO students(id, name, grade, letter) VALUES ('s1', 'Ива', 1, 'А')");
        // Sales read from Google need no transfer, so they do not block a restore.
        put_sale(live->db, sale_body("live-1", "google-csv"));
        // Each new ledger gets its own device, and a restore refuses an archive of another one.
        // The value is kept here so that archive() can write it into the ledgers it builds.
        device = live->config()["device"].get<std::string>();
        // The blockers and archive checks that start-up assembles from their owners.
        backups.emplace(dir, lock, workers, clock::system_now, checks);
    }
    void TearDown() override {
        // Closes the ledger before the base class deletes the directory that contains its files.
        live.reset();
        Profile::TearDown();
    }

    // An archive of this till: a separate ledger with the same device, changed by fn.
    std::string archive(const std::function<void(sql::Database&)>& fn = {}, bool wal = true) {
        // A directory of its own for each call, since a test may build many archives and each
        // starts as a complete new ledger.
        const fs::path other = dir / ("archive-" + crypto::uuid4());
        {
            Store a(other / "tixel.sqlite");
            a.db.run("UPDATE settings SET value = ? WHERE key = 'device'", json::storage(Json(device)));
            a.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('s2', 'Петър', 2, 'Б')");
            put_sale(a.db, sale_body("arch-1", "google-csv"));
            // A sale from a snapshot with an empty week is valid in an archive. Having it in the
            // basic archive means that each successful restore also confirms this exception.
            put_sale(a.db, sale_body("arch-2", "google-snapshot", ""));
            // Tables the till doesn't know must be carried over, too. These combine a name with
            // quotes and a space, a counter, a generated column that can't be inserted into, and a
            // STRICT table with a column of any type.
            a.db.exec(
                "CREATE TABLE \"odd \"\"name\"\"\" (n INTEGER PRIMARY KEY AUTOINCREMENT, r REAL, t TEXT, b BLOB, "
                "g TEXT GENERATED ALWAYS AS (upper(t)) VIRTUAL);"
                "CREATE TABLE unknown_feature (k TEXT, v ANY) STRICT;"
                "CREATE INDEX unknown_k ON unknown_feature(k);");
            // Values that a copy by way of SQL text could spoil: a fraction that needs all its
            // digits, text that looks like the end of a transaction, and bytes that aren't valid
            // UTF-8.
            a.db.run("INSERT INTO \"odd \"\"name\"\"\" (r, t, b) VALUES (?, ?, ?)", 0.1 + 0.2,
                     std::string("it's;\nCOMMIT;\n\"quoted\""), sql::Blob{std::string("\0\x01\xff", 3)});
            a.db.run("INSERT INTO \"odd \"\"name\"\"\" (r, t, b) VALUES (?, ?, NULL)", 1.0, std::string("nul\0in", 6));
            // NULL text and an empty blob side by side: the two must stay distinct in the restored
            // table. The generated column is NULL here, too.
            a.db.run("INSERT INTO \"odd \"\"name\"\"\" (r, t, b) VALUES (?, NULL, X'')", -1e300);
            a.db.exec("DELETE FROM \"odd \"\"name\"\"\" WHERE n = 2");  // the counter stays at 3
            // The largest 64-bit integer. Passing through a double would round it, so it shows
            // whether integers are copied as integers.
            a.db.run("INSERT INTO unknown_feature(k, v) VALUES ('a', 9223372036854775807)");
            a.db.run("INSERT INTO unknown_feature(k, v) VALUES ('b', 2.5)");
            // The caller's change comes last, on a ledger that is otherwise complete, so a refusal
            // can be put down to that change.
            if (fn) fn(a.db);
            // The file alone is the archive: move the log's pages into it (it stays in WAL form).
            a.db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        fs::path file = other / "tixel.sqlite";
        if (!wal) {
            // A lock and workers of its own keep this helper copy apart from the profile under
            // test. The result is a single file in rollback-journal form, the form in which
            // backup() delivers its copies.
            MaintenanceLock other_lock;
            Workers other_workers;
            file = Backups(other, other_lock, other_workers).backup(other / "copy.sqlite");
        }
        return files::read(file);
    }

    // The archive raw with one crafted change made to it.
    std::string crafted(const std::string& raw, const std::string& change) {
        const fs::path file = dir / ("crafted-" + crypto::uuid4() + ".sqlite");
        std::ofstream(file, std::ios::binary) << raw;
        {
            // The scope closes the connection before the file is read back. For an archive in WAL
            // form, closing the last connection moves the log into the file; read earlier, the
            // bytes could lack the change.
            sql::Database db(file.string());
            db.exec(change);
        }
        std::string out = files::read(file);
        fs::remove(file);
        return out;
    }

    // Turns the outcome of a restore into text: empty for success, the message for a RuleError,
    // and "other: " in front of anything else. A test that expects a particular message thus fails
    // if the restore stopped with an exception of another kind.
    std::string refusal(const std::string& raw, bool same_till = false) {
        try {
            backups->restore(*live, raw, same_till);
        } catch (const RuleError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "";
    }

    // Backups stores a reference to these checks, so they are a member declared before it and are
    // destroyed after it.
    const RestoreChecks checks = shell::restore_checks();
    std::optional<Store> live;
    std::optional<Backups> backups;
    std::string device;
};

TEST_F(Restore, ReplacesTheLedgerExactly) {
    // Objects that the archive lacks. A restore replaces the whole schema, so the table, the view
    // and the trigger must be gone afterwards and not merely emptied.
    live->db.exec("CREATE TABLE live_only (x); CREATE VIEW live_view AS SELECT 1; "
                  "CREATE TRIGGER live_trigger AFTER INSERT ON closed BEGIN SELECT 1; END");
    for (bool wal : {true, false}) {
        SCOPED_TRACE(wal ? "archive in WAL form" : "archive as a backup copy");
        const std::string raw = archive({}, wal);
        // The second round restores over the result of the first, which also shows that a restored
        // ledger can itself be replaced.
        EXPECT_EQ(refusal(raw), "");
        const fs::path copy = dir / "expected.sqlite";
        fs::remove(copy);
        {
            std::ofstream(copy, std::ios::binary) << raw;
        }
        sql::Database expected(copy.string());
        // The expected side is the archive opened as an ordinary database, so schema and rows must
        // match exactly, including those of the unknown tables.
        EXPECT_EQ(contents(live->db), contents(expected));
        EXPECT_TRUE(restore_files().empty());
    }
    EXPECT_FALSE(live->has_table("live_only"));
    EXPECT_EQ(live->db.integrity_check(), "ok");
    // The AUTOINCREMENT counter came along: the next row continues after 3.
    live->db.exec("INSERT INTO \"odd \"\"name\"\"\" (t) VALUES ('next')");
    // Rows 1 and 3 came from the archive and its counter stood at 3. The fresh row gets 4.
    EXPECT_EQ(live->db.last_insert_rowid(), 4);
    // The safety copies of the ledger before each restore.
    EXPECT_EQ(names(dir / "backups").size(), 2u);
}

TEST_F(Restore, Refusals) {
    // Both helpers return closures that archive() runs later. They capture by value, because the
    // lambda's own parameters are gone by then.
    auto set = [](const char* sql) { return [sql](sql::Database& db) { db.exec(sql); }; };
    auto sale = [](Json body) { return [body](sql::Database& db) { put_sale(db, body); }; };
    Json no_letter = sale_body("bad", "google-csv");
    no_letter.erase("letter");
    Json four_days = sale_body("bad", "google-csv");
    four_days["days"].erase(4);
    const std::string foreign =
        "[FOREIGN_TILL] Архивът е от друго устройство. Ново устройство се настройва с празен профил, без чужд "
        "идентификатор и операции.";
    struct Case {
        const char* what;
        std::string raw;
        std::string message;
        bool same_till = false;
    };
    // Each archive differs from an acceptable one in the point its label names. Empty input isn't
    // "damaged": SQLite opens zero bytes as a database without tables, so it is refused for
    // lacking the ledger's tables.
    const std::vector<Case> cases = {
        {"not SQLite", std::string(5000, 'x'), "Повреден архив"},
        {"truncated", archive().substr(0, 3000), "Повреден архив"},
        {"empty database", "", "Не е архив на Tixel"},
        {"a table missing", archive(set("DROP TABLE imports")), "Не е архив на Tixel"},
        {"a till column missing", archive(set("ALTER TABLE students RENAME COLUMN id TO ident")), "Невалиден архив"},
        {"a setting missing", archive(set("DELETE FROM settings WHERE key = 'prices'")), "Липсват настройки"},
        {"a setting unreadable", archive(set("UPDATE settings SET value = '{' WHERE key = 'week'")),
         "Липсват настройки"},
        {"an optional setting not JSON",
         archive(set("UPDATE settings SET value = 'not json {' WHERE key = 'tillName'")), "Липсват настройки"},
        {"another till", archive(set("UPDATE settings SET value = '\"other\"' WHERE key = 'device'")), foreign},
        {"week not a Monday", archive(sale(sale_body("bad", "dev", "2026-12-15"))), "Изберете понеделник"},
        {"week not a date", archive(sale(sale_body("bad", "dev", "2026-02-30"))), "Невалидна дата"},
        {"local sale without week", archive(sale(sale_body("bad", "dev", ""))), "Липсва седмица на локална продажба"},
        {"csv sale without week", archive(sale(sale_body("bad", "google-csv", nullptr))),
         "Липсва седмица на локална продажба"},
        {"sale member missing", archive(sale(no_letter)), "Невалидна поръчка в архива"},
        {"four days", archive(sale(four_days)), "Невалидна поръчка в архива"},
        {"sale body not JSON",
         archive(set("INSERT INTO sales(id, student, week, body, revision) VALUES ('x', 's1', '2026-12-14', 'not json', 1)")),
         "Невалидна поръчка в архива"},
        {"request member missing",
         archive(set("INSERT INTO requests VALUES ('r1', '{\"id\": \"r1\", \"student\": \"s1\", \"status\": \"pending\"}')")),
         "Невалидно заявление"},
        {"damaged staff note",
         archive(set("CREATE TABLE staff_notes (id TEXT PRIMARY KEY, revision INTEGER NOT NULL, body TEXT NOT NULL);"
                     "INSERT INTO staff_notes VALUES ('note-0000001', 0, '{\"id\": \"note-0000001\", \"text\": \"x\", "
                     "\"student\": null, \"done\": false, \"revision\": 0, \"mutationId\": \"mutation-001\", "
                     "\"createdAt\": \"2026-12-14T08:00:00+00:00\", \"updatedAt\": \"2026-12-14T08:00:00+00:00\"}')")),
         "Повредена бележка в архива"},
        {"parent orders", archive(set("CREATE TABLE parent_order_checkouts (request_id TEXT PRIMARY KEY)")),
         "Невалиден архив"},
        {"unterminated comment in the schema",
         archive(set("PRAGMA writable_schema=ON;"
                     "UPDATE sqlite_master SET sql = 'CREATE TABLE unknown_feature (k TEXT, v ANY) /* open' "
                     "WHERE name = 'unknown_feature'; PRAGMA writable_schema=OFF")),
         "Непълен архив"},
    };
    const std::string before = contents(live->db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = refusal(c.raw, c.same_till);
        // Compares the beginning only, so a message may go on after the expected words. An empty
        // result, meaning an accepted archive, still fails, since no expected message is empty.
        EXPECT_TRUE(got.starts_with(c.message)) << got;
        EXPECT_EQ(contents(live->db), before);
        EXPECT_TRUE(restore_files().empty());
    }

    // The same till in recovery takes over the archive's identity.
    EXPECT_EQ(refusal(archive(set("UPDATE settings SET value = '\"other\"' WHERE key = 'device'")), true), "");
    EXPECT_EQ(live->config()["device"], "other");
}

TEST_F(Restore, RefusesArchivesThatWouldBreakTheTill) {
    live->settings(Json{{"employee", "Мария"}, {"week", kMonday}});
    // Built once as a single-file copy. Each case applies its change to a fresh copy of these
    // bytes, so the changes don't add up.
    const std::string backup = archive({}, false);
    // Puts the body between single quotes in the SQL text, which works as long as a body contains
    // none. The derived columns are left out and keep their defaults.
    auto add_sale = [](Json body) {
        return "INSERT INTO sales(id, student, week, body, revision) VALUES ('" + body["id"].get<std::string>() + "', 's1', '" + kMonday + "', '" +
               json::storage(body) + "', 1)";
    };
    Json numeric_days = sale_body("numeric-days", "google-csv");
    // Still five entries, so a check of the number of days wouldn't notice; the type of each entry
    // has to be looked at.
    numeric_days["days"] = Json::array({1, 0, 0, 0, 0});
    Json unknown_lunch = sale_body("unknown-lunch", "google-csv");
    unknown_lunch["days"][0]["lunch"] = "Пица";
    Json negative = sale_body("negative-total", "google-csv");
    negative["total"] = -50000;
    Json fraction = sale_body("fraction-total", "google-csv");
    fraction["total"] = 3.5;
    const std::string invalid = "Невалиден архив", settings = "Липсват настройки",
                      pupil = "Невалиден ученик", sale = "Невалидна поръчка в архива";
    struct Case {
        const char* what;
        std::string change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a trigger that deletes every new audit event",
         "CREATE TRIGGER hide AFTER INSERT ON events BEGIN DELETE FROM events WHERE id = new.id; END", invalid},
        {"a trigger that aborts every sale",
         "CREATE TRIGGER block BEFORE INSERT ON sales BEGIN SELECT RAISE(ABORT, 'no'); END", invalid},
        {"a view named like the operations table", "CREATE VIEW rpc_operations AS SELECT 1 AS id", invalid},
        {"the till's own row counter with another body",
         "DROP TRIGGER IF EXISTS sales_row_blocks_insert; CREATE TRIGGER sales_row_blocks_insert AFTER INSERT ON "
         "sales BEGIN DELETE FROM events; END",
         invalid},
        {"a till table without one of its columns", "ALTER TABLE sales DROP COLUMN revision", invalid},
        {"a setting that is not JSON", "UPDATE settings SET value = 'not json {' WHERE key = 'tillName'", settings},
        {"negative prices",
         "UPDATE settings SET value = '{\"Обяд\": -50000, \"Пържола\": 450, \"Кюфте\": 450, \"Кебапче\": 450, "
         "\"Закуска\": 200}' WHERE key = 'prices'",
         settings},
        {"a switch that is not a boolean", "UPDATE settings SET value = '1' WHERE key = 'second'", settings},
        {"a week that is not a Monday", "UPDATE settings SET value = '\"2026-12-15\"' WHERE key = 'week'", settings},
        {"a pupil with a text grade", "UPDATE students SET grade = 'първи' WHERE id = 's2'", pupil},
        {"a pupil with a binary id", "UPDATE students SET id = X'00ff' WHERE id = 's2'", pupil},
        {"a pupil of grade 3", "UPDATE students SET grade = 3 WHERE id = 's2'", pupil},
        {"a sale whose days are numbers", add_sale(numeric_days), sale},
        {"a sale with a lunch off the menu", add_sale(unknown_lunch), sale},
        {"a sale with a negative total", add_sale(negative), sale},
        {"a sale with a fraction of a cent", add_sale(fraction), sale},
    };
    // One day with a lunch and a snack, filled up with empty days to the five that a sale must
    // have.
    Json days = Json::array({Json{{"lunch", "Обяд"}, {"snack", true}}});
    while (days.size() < 5) days.push_back(Json{{"lunch", ""}, {"snack", false}});
    std::string before = contents(live->db);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto safety = names(dir / "backups");
        EXPECT_EQ(refusal(crafted(backup, c.change)), c.message);
        EXPECT_EQ(contents(live->db), before);
        // These archives are refused on their own contents, before the ledger is copied. A refusal
        // because of blockers comes later and does leave a safety copy.
        EXPECT_EQ(names(dir / "backups"), safety) << "refused before the safety copy";
        EXPECT_TRUE(restore_files().empty());

        // The till still sells, and the sale keeps its audit event.
        const Json sold = sales::save_sale(*live, Json{{"student", "s1"}, {"days", days}});
        auto events = live->db.prepare("SELECT count(*) FROM events WHERE kind = 'sale' AND target = ?");
        events.bind(1, sold["id"].get<std::string>());
        ASSERT_TRUE(events.step());
        EXPECT_EQ(events.integer(0), 1);
        // The sale changed the ledger, so the next case needs a new dump to compare with.
        before = contents(live->db);
    }
}

TEST_F(Restore, TablesOfTheTillMustKeepTheirColumns) {
    // A ledger grown by the modules that create its tables.
    const fs::path other = dir / "grown";
    {
        // Each call lets a module add its tables to the ledger. The lists of tables and columns
        // are then read from the result, so the test needs no second copy of the schema.
        Store grown(other / "tixel.sqlite");
        Bridge::initialize(grown);
        reserve::ensure_tables(grown);
        notes_store::save(grown, Json{{"mutationId", "mutation-01"},
                                      {"note", Json{{"id", "note-000001"}, {"text", "Обади се"},
                                                    {"student", nullptr}, {"done", false}}},
                                      {"expectedRevision", 0}});
        trusted_clock::observe_google_time(grown, "2026-12-14T10:00:00+02:00");
    }
    MaintenanceLock other_lock;
    Workers other_workers;
    const fs::path copy = Backups(other, other_lock, other_workers).backup(other / "copy.sqlite");
    const std::string backup = files::read(copy);

    std::vector<std::pair<std::string, std::vector<std::string>>> tables;
    {
        sql::Database db(copy.string());
        auto q = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'");
        while (q.step()) tables.emplace_back(q.text(0), std::vector<std::string>{});
        // The name queries run first and the columns are filled in afterwards, one table at a
        // time, by reference into the list.
        for (auto& [table, columns] : tables) {
            auto c = db.prepare("SELECT name FROM pragma_table_info(?)");
            c.bind(1, table);
            while (c.step()) columns.push_back(c.text(0));
        }
    }
    // Guards the loops below: with an empty or short list they would pass while checking little.
    EXPECT_GE(tables.size(), 14u);
    const std::string before = contents(live->db);
    for (const auto& [table, columns] : tables) {
        for (const auto& dropped : columns) {
            // The sales' derived columns are worked out again (an older till's archive has none).
            const auto& derived = sale_columns::columns();
            // These columns can be computed from the body, so their absence is no reason to refuse
            // an archive.
            if (table == "sales" && std::find(derived.begin(), derived.end(), dropped) != derived.end()) continue;
            SCOPED_TRACE(table + "." + dropped);
            // The extra column comes first, so the new table has at least one column even when the
            // dropped one was its only one, and the remaining columns have moved from their old
            // positions.
            std::string kept = "spare";
            for (const auto& c : columns)
                if (c != dropped) kept += ", " + c;
            // The rebuilt table is empty and its columns have no types. The settings table is
            // treated the same way and still gives the general message, not the one about missing
            // settings, so the columns are judged before the contents. The recovery flag is needed
            // because the grown ledger has a device of its own.
            EXPECT_EQ(refusal(crafted(backup, "ALTER TABLE " + table + " RENAME TO old_table; CREATE TABLE " + table +
                                                  " (" + kept + "); DROP TABLE old_table"),
                              true),
                      "Невалиден архив");
            EXPECT_EQ(contents(live->db), before);
        }
    }
    // Their columns in another order, with more beside them, are the till's tables still.
    EXPECT_EQ(refusal(crafted(backup, "ALTER TABLE staff_notes ADD COLUMN extra TEXT"), true), "");
}

TEST_F(Restore, TheSalesDerivedColumnsAreWorkedOutAgainFromTheBodies) {
    const std::string raw = archive([](sql::Database& a) {
        // Gives the derived columns something to find: a creation time and a monthly identifier in
        // one body, and the mark of a finished transfer in the other.
        Json local = sale_body("local-1", "dev");
        local["created"] = "2026-12-14T09:00:00+02:00";
        local["monthlyId"] = "m-1";
        Json bound = sale_body("bound-1", "dev");
        bound["transferred"] = true;
        put_sale(a, local);
        put_sale(a, bound);
        // Confirmed transfers, so that the restored ledger does not block the next restore.
        a.exec("CREATE TABLE reserve_transfers (id TEXT PRIMARY KEY, sale_id TEXT UNIQUE NOT NULL, payload TEXT NOT "
               "NULL, state TEXT NOT NULL, error TEXT NOT NULL, receipt TEXT NOT NULL)");
        for (const char* id : {"local-1", "bound-1"})
            a.run("INSERT INTO reserve_transfers VALUES (?, ?, '{}', 'synced', '', '')", std::string("mac_") + id, id);
    });
    // The first archive lacks the columns and their indexes altogether; the second has them with
    // wrong values and an index of the right name on the wrong column. Both must end in the same
    // ledger, so nothing stored in the derived columns may be taken over.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an older till's archive, without the columns",
         "DROP INDEX sales_created; DROP INDEX sales_monthly; DROP INDEX sales_untransferred; "
         "ALTER TABLE sales DROP COLUMN created; ALTER TABLE sales DROP COLUMN monthly_id; "
         "ALTER TABLE sales DROP COLUMN untransferred"},
        {"an archive whose values and index disagree with the bodies",
         "UPDATE sales SET created = '1999-01-01', monthly_id = 'other', untransferred = 1 - untransferred; "
         "DROP INDEX sales_created; CREATE INDEX sales_created ON sales(body)"},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        ASSERT_EQ(refusal(crafted(raw, change)), "");
        // In SQL, joining with a NULL gives NULL. Rows such as "arch-1|||0" therefore also show
        // that a missing creation time or identifier is stored as empty text. The last field is 1
        // for local-1, whose body carries no transfer mark, and 0 for bound-1.
        auto q = live->db.prepare("SELECT id || '|' || created || '|' || monthly_id || '|' || untransferred FROM sales "
                                  "ORDER BY id");
        std::vector<std::string> rows;
        while (q.step()) rows.push_back(q.text(0));
        EXPECT_EQ(rows, (std::vector<std::string>{"arch-1|||0", "arch-2|||0", "bound-1|||0",
                                                  "local-1|2026-12-14T09:00:00+02:00|m-1|1"}));
        auto index = live->db.prepare("SELECT sql FROM sqlite_master WHERE name = 'sales_created'");
        ASSERT_TRUE(index.step());
        // The schema keeps the text of the statement that created the index, so the comparison
        // shows that it was made anew on the created column.
        EXPECT_EQ(index.text(0), "CREATE INDEX sales_created ON sales(created)");
    }
}

TEST_F(Restore, ALedgerWithADamagedSettingStillRestores) {
    const std::string raw = archive();
    live->db.exec("UPDATE settings SET value = 'not json {' WHERE key = 'tillName'");
    // A damaged setting is left out of the configuration while the others stay readable; the
    // device in particular is needed to compare the ledger with an archive.
    EXPECT_FALSE(live->config().contains("tillName"));
    EXPECT_EQ(live->config()["device"], device);
    EXPECT_EQ(live->damaged_settings(),
              "Настройката tillName е повредена; запишете я отново в Настройки или възстановете архив.");
    live->settings(Json{{"employee", "Мария"}});  // a change still works and keeps its audit event
    EXPECT_EQ(refusal(raw), "");
    // The archive's own settings replaced the damaged one, so the warning is gone and tillName has
    // the archive's empty value.
    EXPECT_EQ(live->damaged_settings(), "");
    EXPECT_EQ(live->config()["tillName"], "");
}

TEST_F(Restore, MaliciousArchiveReachesNoOtherFile) {
    // This file doesn't exist at the start. Its appearance would show that a statement hidden in
    // an archive's schema had been run.
    const fs::path evil = dir / "evil.sqlite";
    const std::string attach = "ATTACH DATABASE '" + evil.string() + "' AS evil";
    auto rewrite = [&](const std::string& name, const std::string& sql) {
        return [=](sql::Database& db) {
            // With writable_schema on, the stored text of a schema object can be changed like any
            // other value, without being parsed. That is how a second statement gets behind a
            // definition, which an ordinary CREATE would not store.
            db.exec("PRAGMA writable_schema=ON");
            db.run("UPDATE sqlite_master SET sql = ? WHERE name = ?", sql, name);
            db.exec("PRAGMA writable_schema=OFF");
        };
    };
    auto create_and_rewrite = [&](const std::string& create, const std::string& name, const std::string& sql) {
        return [=](sql::Database& db) {
            db.exec(create);
            rewrite(name, sql)(db);
        };
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"view", archive(create_and_rewrite("CREATE VIEW unknown_view AS SELECT 1", "unknown_view",
                                            "CREATE VIEW unknown_view AS SELECT 1; " + attach))},
        {"trigger", archive(create_and_rewrite(
                        "CREATE TRIGGER unknown_trigger AFTER INSERT ON unknown_feature BEGIN SELECT 1; END",
                        "unknown_trigger",
                        "CREATE TRIGGER unknown_trigger AFTER INSERT ON unknown_feature BEGIN SELECT 1; "
                        "END; " + attach))},
        {"pragma in a table", archive(rewrite("unknown_feature", "CREATE TABLE unknown_feature (k, v); "
                                                                 "PRAGMA writable_schema=ON"))},
        {"virtual table", archive([](sql::Database& db) { db.exec("CREATE VIRTUAL TABLE f USING fts5(a)"); })},
        {"function outside the safe set",
         archive([](sql::Database& db) {
             // An ordinary connection accepts this table and its row. The function is reached
             // through the CHECK constraint, so it would run when rows are inserted during the
             // restore.
             db.exec("CREATE TABLE checked (a TEXT CHECK (randomblob(4) IS NOT NULL)); INSERT INTO checked VALUES ('x')");
         })},
    };
    const std::string before = contents(live->db);
    for (const auto& [what, raw] : cases) {
        SCOPED_TRACE(what);
        // Which message appears doesn't matter here, nor whether it is a RuleError. What counts is
        // that the restore fails, creates no other file and leaves the ledger as it was.
        EXPECT_NE(refusal(raw), "");
        EXPECT_FALSE(fs::exists(evil));
        EXPECT_EQ(contents(live->db), before);
        EXPECT_TRUE(restore_files().empty());
    }
}

TEST_F(Restore, BlockersRefuseAndKeepTheLedger) {
    EXPECT_EQ(backups->restore_blockers(*live), Json::array());
    const std::string raw = archive();

    // A local sale with no confirmed transfer.
    put_sale(live->db, sale_body("local-1", device));
    EXPECT_EQ(backups->restore_blockers(*live), Json::array({"местни покупки без потвърдено прехвърляне"}));
    live->db.exec(
        "CREATE TABLE reserve_transfers (id TEXT PRIMARY KEY, sale_id TEXT UNIQUE NOT NULL, payload TEXT NOT NULL, "
        "state TEXT NOT NULL, error TEXT NOT NULL, receipt TEXT NOT NULL);"
        "INSERT INTO reserve_transfers VALUES ('t1', 'local-1', '{}', 'synced', '', '')");
    EXPECT_EQ(backups->restore_blockers(*live), Json::array());
    // One state, two blockers: a transfer in conflict no longer confirms its sale and is itself
    // unfinished. The state "retired" below clears both, as their absence from the next list
    // shows.
    live->db.exec("UPDATE reserve_transfers SET state = 'conflict'");
    EXPECT_EQ(backups->restore_blockers(*live),
              Json::array({"местни покупки без потвърдено прехвърляне", "прехвърляния"}));
    live->db.exec("UPDATE reserve_transfers SET state = 'retired'");

    // Every other queue, in the fixed order; unreadable bodies count as waiting.
    live->db.exec(
        "INSERT INTO google_sale_operations VALUES ('g1', 'l', '{}', 'applied', '', '');"
        "CREATE TABLE reserve_refunds (id TEXT PRIMARY KEY, body TEXT NOT NULL);"
        "INSERT INTO reserve_refunds VALUES ('r1', '{\"syncStatus\": \"synced\", \"paymentPending\": false}');"
        "INSERT INTO reserve_refunds VALUES ('r2', '{\"syncStatus\": \"local\", \"cancellationPending\": true}');"
        "CREATE TABLE return_decisions (id TEXT PRIMARY KEY, body TEXT NOT NULL);"
        "INSERT INTO return_decisions VALUES ('d1', 'not json');"
        "CREATE TABLE monthly_cancel_operations (id TEXT PRIMARY KEY, state TEXT);"
        "INSERT INTO monthly_cancel_operations VALUES ('m1', 'complete'), ('m2', 'applied');"
        "CREATE TABLE sale_followups (id TEXT PRIMARY KEY, state TEXT);"
        "INSERT INTO sale_followups VALUES ('f1', 'dispatched');"
        "CREATE TABLE monthly_followups (id TEXT PRIMARY KEY, state TEXT);"
        "INSERT INTO monthly_followups VALUES ('f2', 'waiting');"
        "CREATE TABLE parent_order_checkouts (request_id TEXT PRIMARY KEY, state TEXT);"
        "INSERT INTO parent_order_checkouts VALUES ('p1', 'synced'), ('p2', 'recorded');"
        "INSERT INTO requests VALUES ('q1', '{\"status\": \"pending\"}');"
        "CREATE TABLE transfer_retirements (id TEXT PRIMARY KEY, state TEXT);"
        "INSERT INTO transfer_retirements VALUES ('x1', 'conflict');"
        "CREATE TABLE refund_attempt_retirements (id TEXT PRIMARY KEY, state TEXT);"
        "INSERT INTO refund_attempt_retirements VALUES ('x2', 'pending');");
    // Two labels appear twice because two tables each contribute them: the follow-ups of sales and
    // of monthly orders, and the retirements of transfers and of refund attempts. Equal labels
    // aren't merged, so each entry stands for one blocker.
    const Json all = Json::array({"промени на Google покупки", "връщания", "решения по заявления",
                                  "месечни анулирания без потвърждение",
                                  "запазени последващи промени без потвърждение",
                                  "запазени последващи промени без потвърждение", "неприключили родителски заявки",
                                  "необработени местни заявления", "неприключили операции на устройството",
                                  "неприключили операции на устройството"});
    EXPECT_EQ(backups->restore_blockers(*live), all);

    const std::string before = contents(live->db);
    const auto safety_before = names(dir / "backups").size();
    EXPECT_EQ(refusal(raw),
              "Възстановяването е отказано: промени на Google покупки, връщания, решения по заявления, месечни "
              "анулирания без потвърждение, запазени последващи промени без потвърждение, запазени последващи "
              "промени без потвърждение, неприключили родителски заявки, необработени местни заявления, "
              "неприключили операции на устройството, неприключили операции на устройството. Приключи "
              "операциите и синхронизацията преди възстановяване. Данните са запазени.");
    EXPECT_EQ(contents(live->db), before);
    // Unlike a refusal over the archive's contents, this one comes after the safety copy has been
    // made.
    EXPECT_EQ(names(dir / "backups").size(), safety_before + 1);  // the safety copy stays
    EXPECT_TRUE(restore_files().empty());
    // A refusal must end the transaction that the restore opened. Left open, it would keep other
    // connections from writing and the next restore from starting.
    EXPECT_FALSE(live->db.in_transaction());
}

TEST_F(Restore, RefusedInsideAnOpenTransaction) {
    const std::string raw = archive();
    live->db.begin_immediate();
    EXPECT_EQ(refusal(raw), "Има незавършена операция. Опитай отново.");
    // The restore refuses without touching the transaction it found. Ending it would commit or
    // discard work that belongs to the caller.
    EXPECT_TRUE(live->db.in_transaction());
    live->db.rollback();
    EXPECT_TRUE(restore_files().empty());
}

TEST_F(Restore, NeverInterleavesWithAnotherWriter) {
    const std::string raw = archive();
    // The number of schema objects serves as a fingerprint: the archive brings tables and an index
    // that the live ledger lacks, so the count differs before and after the restore, and a
    // half-replaced schema would give some other number.
    auto objects = [](sql::Database& db) {
        auto q = db.prepare("SELECT count(*) FROM sqlite_master");
        q.step();
        return q.integer(0);
    };
    const auto before = objects(live->db);
    std::atomic<int> written{0};
    std::atomic<bool> restored{false};
    std::atomic<int> failures{0};
    // This set and last are not atomic. The writer alone touches them while it runs, and the main
    // thread reads them after the join.
    std::set<std::int64_t> seen;  // the schema sizes that the writer's transactions saw
    int last = 0;
    std::thread writer([&] {
        // A connection of its own, opened in the thread, so the writer competes with the restore
        // as a separate process would, through the locks of the database.
        Store w(dir / "tixel.sqlite");
        int after_restore = 0;
        // Goes on for 30 more rounds after the restore, so that there are later writes to check.
        // The upper limit ends the loop in any case and keeps the numbers below 100000.
        for (int i = 1; after_restore < 30 && i < 100000; ++i) {
            try {
                w.atomic_write([&] {
                    seen.insert(objects(w.db));
                    // Adding 100000 gives each identifier six digits, so the text order used by
                    // the query below is also the order of writing.
                    w.db.run("INSERT INTO imports(id) VALUES (?)", "w-" + std::to_string(100000 + i));
                });
                written = i;
                last = i;
            } catch (...) {
                ++failures;
            }
            if (restored) ++after_restore;
            std::this_thread::sleep_for(microseconds(200));
        }
    });
    while (written < 5) std::this_thread::sleep_for(milliseconds(1));
    const std::string got = refusal(raw);
    restored = true;
    writer.join();
    EXPECT_EQ(got, "");
    EXPECT_EQ(failures, 0);
    // Each write saw the ledger either wholly before or wholly after the restore.
    EXPECT_EQ(seen, (std::set<std::int64_t>{before, objects(live->db)}));

    // Writes before the restore's commit are replaced, those after it all stay: the
    // rows left are one unbroken run ending with the last write.
    std::vector<int> kept;
    auto q = live->db.prepare("SELECT id FROM imports WHERE id LIKE 'w-%' ORDER BY id");
    while (q.step()) kept.push_back(std::stoi(q.text(0).substr(2)) - 100000);
    ASSERT_FALSE(kept.empty());
    // The restore started after at least five writes, and its commit wiped out those made before
    // it, so the run can't begin at the first ones.
    EXPECT_GE(kept.front(), 5);
    EXPECT_EQ(kept.back(), last);
    // With writes 1 to 12 before the commit and 13 to 43 after it, the rows run from 13 to 43, and
    // 43 - 13 + 1 = 31 is their number. A smaller count would mean that a write reported as done
    // had been lost in the restore.
    EXPECT_EQ(static_cast<int>(kept.size()), kept.back() - kept.front() + 1);
}

}  // namespace
}  // namespace mealtix::backups
