/*
 * Runs verify_backup on backups built in a temporary folder. The fixture makes a real WAL ledger,
 * copies it into a profile and writes a matching hash list; each case then changes something and
 * compares the refusal text. Since the hash list is checked before the database, a database case
 * has to rewrite the list after its damage, or the wrong refusal would answer. Passing cases also
 * compare folder listings to show that the check adds nothing to the backup.
 */
#include "install/windows_updates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <stdlib.h>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::windows_updates {
namespace {

using test_support::TempFolder;
using test_support::ScopedEnv;

// These must equal the RuleError texts exactly; which of the two comes back tells which stage
// refused.
const char* const kDiffers = "Защитното копие не съвпада.";
const char* const kBadDatabase = "Невалидна база в защитното копие.";

void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProgramVersion, IsFixedForThisRelease) {
    EXPECT_EQ(VERSION, (std::array<int, 4>{0, 16, 70, 872}));
    EXPECT_EQ(dotted(), "0.16.70.872");
}

// A backup as the update helper leaves it: a copy of a WAL ledger taken after a
// checkpoint (no log beside it), two other profile files and the hash list.
class VerifyBackup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(live);
        fs::create_directories(profile / "backups");
        ledger = std::make_unique<sql::Database>((live / "tixel.sqlite").string());
        ledger->exec("PRAGMA journal_mode=WAL");
        // 400 rows of 200 characters make about 80,000 bytes before the index, enough for the
        // tests that cut or overwrite whole pages.
        ledger->exec(
            "CREATE TABLE sales(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
            "CREATE INDEX sales_body ON sales(body);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
            "INSERT INTO sales SELECT i, printf('%0200d', i) FROM n;");
        // Moves all pages into the database file and empties the log, so copying that one file
        // gives the complete ledger.
        ledger->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        fs::copy_file(live / "tixel.sqlite", profile / "tixel.sqlite");
        write(profile / "backup-status.json", R"({"ok": true})");
        write(profile / "backups" / "Кухня 2026-01-05.json", "[]");
        // The default list starts with a byte order mark, so the ordinary passing case also covers
        // its removal.
        write_hashes(hashes_of_profile(), true);
    }

    // Every regular file under profile/ with its digest, as the helper lists them.
    Json hashes_of_profile() const {
        Json out = Json::object();
        for (const auto& entry : fs::recursive_directory_iterator(profile)) {
            // is_regular_file follows links, so links are skipped explicitly; a case that wants
            // one listed adds the entry itself.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            // Keys are UTF-8 with forward slashes, the form in which verify_backup reads them,
            // including the Cyrillic file name.
            auto rel = entry.path().lexically_relative(profile).generic_u8string();
            out[std::string(rel.begin(), rel.end())] = crypto::sha256_file_hex(entry.path().string());
        }
        return out;
    }

    void write_hashes(const Json& hashes, bool bom = false) {
        write(backup / "PROFILE-HASHES.json", (bom ? "\xEF\xBB\xBF" : "") + hashes.dump(2));
    }

    // The refusal text, or "" when the backup passes. Only RuleError is caught; another exception
    // fails the test.
    std::string failure() {
        try {
            verify_backup(backup);
        } catch (const RuleError& e) {
            return e.what();
        }
        return "";
    }

    // A new backup in place of the one a case has changed.
    void fresh() {
        // The connection is closed before its files are removed, and SetUp then opens a new one.
        ledger.reset();
        fs::remove_all(dir.path);
        fs::create_directories(dir.path);
        SetUp();
    }

    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(backup)) {
            names.insert(entry.path().lexically_relative(backup).generic_string());
        }
        return names;
    }

    // Order matters: the paths below are built from dir, and ledger, declared last, is destroyed
    // first, so the database closes before dir goes.
    TempFolder dir;
    fs::path live = dir.path / "live";
    fs::path backup = dir.path / "update-backup-0123456789abcdef-attempt-x";
    fs::path profile = backup / "profile";
    std::unique_ptr<sql::Database> ledger;
};

TEST_F(VerifyBackup, SoundBackupPassesAndIsLeftAsItWas) {
    const auto before = listing();
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(listing(), before);  // no -wal or -shm appeared beside the copy

    write_hashes(hashes_of_profile(), false);
    EXPECT_EQ(failure(), "");

    // A link that stays inside the profile is followed.
    fs::create_symlink("backup-status.json", profile / "status-link.json");
    // The list leaves links out, so the entry is added by hand with the digest of the file the
    // link leads to.
    Json hashes = hashes_of_profile();
    hashes["status-link.json"] = hashes["backup-status.json"];
    write_hashes(hashes);
    EXPECT_EQ(failure(), "");
}

// Reads four bytes with the highest first, as the log stores its numbers: 00 00 10 00 gives 4096.
// The cast keeps bytes above 0x7f from being sign-extended.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Counts by the name prefix that verify_backup gives its temporary folders.
std::size_t scratch_folders() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        n += entry.path().filename().string().rfind("mealtix-backup-check-", 0) == 0;
    }
    return n;
}

TEST_F(VerifyBackup, CopyWithItsWriteAheadLogIsReadWithoutWritingIntoIt) {
    // Every sales page changes after the checkpoint, so its newest version is in the log.
    ledger->exec("UPDATE sales SET body = printf('%0200d', id + 1000)");
    // Database and log are copied as a pair while the ledger is still open, because closing the
    // last connection would normally checkpoint the log and delete it.
    fs::copy_file(live / "tixel.sqlite", profile / "tixel.sqlite", fs::copy_options::overwrite_existing);
    fs::copy_file(live / "tixel.sqlite-wal", profile / "tixel.sqlite-wal");

    // Spoil, in the database file, one page that the log holds again: only a reader
    // that applies the log still sees a sound ledger.
    const std::string wal = read(profile / "tixel.sqlite-wal");
    ASSERT_GT(wal.size(), 32u);
    const std::uint32_t page_size = big_endian(wal, 8);
    std::uint32_t page = 0;
    // Frames follow the 32-byte log header, each a 24-byte header, beginning with the page number,
    // and then the page. With 4096-byte pages they start at 32, 4152, 8272. The loop stops at the
    // first page other than 1, since page 1 carries the database header.
    for (std::size_t at = 32; at + 24 + page_size <= wal.size() && page <= 1; at += 24 + page_size) {
        page = big_endian(wal, at);
    }
    ASSERT_GT(page, 1u);
    std::string main_file = read(profile / "tixel.sqlite");
    // Pages are numbered from 1, so page 5 of 4096 bytes starts at 16384.
    for (std::size_t i = 0; i < page_size; ++i) main_file[(page - 1) * page_size + i] = '\x5a';
    write(profile / "tixel.sqlite", main_file);

    // Hashed after the spoiling, so the file list agrees and the database check decides.
    write_hashes(hashes_of_profile());
    const auto before = listing();
    // A temporary folder of this test's own, so other test processes' copies do not count.
    const fs::path scratch = dir.path / "tmp";
    fs::create_directories(scratch);
    // temp_directory_path follows TMPDIR on POSIX systems, so both the check and scratch_folders
    // work in this folder.
    const ScopedEnv tmpdir("TMPDIR", scratch.string());
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(scratch_folders(), 0u);

    // Without its log the same file is damaged.
    fs::remove(profile / "tixel.sqlite-wal");
    // The old list still names the log; left alone, it would give the file refusal instead of the
    // database one.
    write_hashes(hashes_of_profile());
    EXPECT_EQ(failure(), kBadDatabase);
}

TEST_F(VerifyBackup, FileListRefusals) {
    const fs::path outside = backup / "outside.txt";
    write(outside, "secret");
    // The true digest of the outside file, so the escaping entries can be refused only for where
    // they lead, not for their content.
    const std::string outside_hash = crypto::sha256_file_hex(outside.string());

    struct Case {
        const char* name;
        // Receives the list made before the change and may alter the list, the files or both.
        std::function<void(Json&)> change;
    };
    const Case cases[] = {
        {"changed byte",
         [&](Json&) {
             std::string body = read(profile / "backups" / "Кухня 2026-01-05.json");
             body[0] = '{';
             write(profile / "backups" / "Кухня 2026-01-05.json", body);
         }},
        {"upper-case digest",
         [&](Json& h) {
             std::string d = h["backup-status.json"];
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             h["backup-status.json"] = d;
         }},
        {"listed file missing", [&](Json& h) { h["gone.json"] = outside_hash; }},
        {"listed folder", [&](Json& h) { h["backups"] = outside_hash; }},
        {"digest not text", [&](Json& h) { h["backup-status.json"] = 1; }},
        {"escape with ..", [&](Json& h) { h["../outside.txt"] = outside_hash; }},
        {"escape inside a longer path", [&](Json& h) { h["backups/../../outside.txt"] = outside_hash; }},
        {"absolute path", [&](Json& h) { h[outside.string()] = outside_hash; }},
        {"the profile itself", [&](Json& h) { h["."] = outside_hash; }},
        {"empty name", [&](Json& h) { h[""] = outside_hash; }},
        {"link leading out",
         [&](Json& h) {
             fs::create_symlink(outside, profile / "link.txt");
             h["link.txt"] = outside_hash;
         }},
        {"sibling with the same prefix",
         [&](Json& h) {
             // The name begins with "profile", so comparing paths as plain text would take it for
             // the profile. Its file has the same content as outside.txt and so the same digest.
             fs::create_directory(backup / "profile-old");
             write(backup / "profile-old" / "x", "secret");
             h["../profile-old/x"] = outside_hash;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // fresh removed the whole folder; the same content is written again so that outside_hash
        // still holds.
        write(outside, "secret");
        Json hashes = hashes_of_profile();
        c.change(hashes);
        write_hashes(hashes);
        EXPECT_EQ(failure(), kDiffers);
    }
}

TEST_F(VerifyBackup, MissingOrDamagedHashList) {
    // An empty file, cut-off JSON, two values that are not objects, and a doubled byte order mark.
    // The last would be an empty but valid list if both marks were dropped, so it shows that just
    // one is.
    for (const char* content : {"", "{\"tixel.sqlite\": ", "[]", "\"x\"", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}) {
        SCOPED_TRACE(content);
        write(backup / "PROFILE-HASHES.json", content);
        EXPECT_EQ(failure(), kDiffers);
    }
    fs::remove(backup / "PROFILE-HASHES.json");
    EXPECT_EQ(failure(), kDiffers);
    EXPECT_THROW(verify_backup(dir.path / "no-such-backup"), RuleError);
}

TEST_F(VerifyBackup, DamagedDatabase) {
    const fs::path db = profile / "tixel.sqlite";
    const std::string sound = read(db);
    // More than 32768 bytes, so the cut at 5096 and the overwritten third page, bytes 8192 to
    // 12287, lie inside the file.
    ASSERT_GT(sound.size(), 8u * 4096u);
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"text file", [&] { write(db, "not a database\n"); }},
        {"truncated", [&] { write(db, sound.substr(0, sound.size() / 2)); }},
        {"cut inside a page", [&] { write(db, sound.substr(0, 4096 + 1000)); }},
        {"overwritten page",
         [&] {
             std::string broken = sound;
             for (std::size_t i = 2 * 4096; i < 3 * 4096; ++i) broken[i] = '\x5a';
             write(db, broken);
         }},
        {"empty file", [&] { write(db, ""); }},
        {"missing", [&] { fs::remove(db); }},
        {"a folder", [&] { fs::remove(db); fs::create_directory(db); }},
        {"link leading out",
         [&] {
             write(dir.path / "elsewhere.sqlite", sound);
             fs::remove(db);
             fs::create_symlink(dir.path / "elsewhere.sqlite", db);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a folder or link left by the previous case; writing through a remaining link
        // would change the file it leads to instead.
        fs::remove_all(db);
        write(db, sound);
        c.damage();
        // The hash list agrees with the damaged copy, so only the database check can fail.
        write_hashes(hashes_of_profile());
        EXPECT_EQ(failure(), kBadDatabase);
    }
    // With the sound bytes back the same backup passes, so the refusals above came from the damage
    // and not from the way the cases are set up.
    fs::remove_all(db);
    write(db, sound);
    write_hashes(hashes_of_profile());
    EXPECT_EQ(failure(), "");
}

}  // namespace
}  // namespace mealtix::windows_updates
