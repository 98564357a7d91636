/*
 * Exercises changing and reading the gateway connection against a real store in a temporary
 * folder, for both forms of the connection file. Each test builds its own Profile, saves a
 * connection through configure or straight through connection_file, then looks at the returned
 * settings, the file's text and the shared sync state. Many comparisons are on serialized text, so
 * member order and spacing are part of the expected result. The tables of refused changes check
 * both the message and that the file still reads as before.
 */
#include "google/connection_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/files.hpp"
#include "google/connection_file.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"

namespace mealtix {
namespace {

using test_support::refusal;
using test_support::TempFolder;

const std::string kUrl = "https://script.google.com/macros/s/AKfy_cb-123/exec";
// Exactly 32 characters, the shortest key that is accepted; the refusals use 31 to fall just below
// it.
const std::string kKey(32, 'k');

// Member order matters: store opens inside dir, and context refers to sync, so each must be
// declared before its user. The empty second member of context is the release check, without which
// a production target is refused.
struct Profile {
    TempFolder dir;
    Store store{dir.path / "tixel.sqlite"};
    sync_state::SyncState sync;
    connection_settings::Context context{sync, {}, Json{{"phase", "idle"}, {"message", ""}}};

    std::string file() { return files::read(connection_file::path_of(store)); }
    Json configure(const Json& d) { return connection_settings::configure(store, d, context); }
    std::string refused(const Json& d) {
        return refusal([&] { configure(d); });
    }
};

// One profile goes through three changes, each relying on what the last one left: a first save,
// switching off with a blank key, then another URL with no key at all.
TEST(ConnectionSettings, WebAppFormKeepsTheKeyWithoutRetypingAndForgetsTheCacheOnlyForAnotherUrl) {
    Profile p;
    EXPECT_EQ(connection_file::credentials(p.store), Json::object()) << "no file: connection off";

    // The spaces around the URL and the key must be gone before anything is stored: the answer and
    // the file below hold the bare values.
    const Json answer = p.configure(Json{{"url", "  " + kUrl + " "}, {"key", " " + kKey + " "}, {"enabled", true}});
    EXPECT_EQ(json::storage(answer),
              R"({"enabled": true, "url": ")" + kUrl +
                  R"(", "hasKey": true, "apiConnection": false, "signInAvailable": false, )"
                  R"("auth": {"phase": "idle", "message": ""}})");
    EXPECT_EQ(p.file(), R"({"url": ")" + kUrl + R"(", "key": ")" + kKey + R"(", "enabled": true})");
    struct stat info {};
    ASSERT_EQ(::stat(connection_file::path_of(p.store).c_str(), &info), 0);
    // The file holds the key, so its mode has to be read and write for the owner alone. The mask
    // drops the file-type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_TRUE(p.sync.poll_wake.is_set());

    // A failure's back-off ends with the next write.
    p.sync.retries.failed(p.store.path.string());
    // Cleared so that the check after the next configure proves that call set it again, and not
    // the first one.
    p.sync.poll_wake.clear();
    google_cache::replace_snapshot(p.store, Json{{"lastSuccess", "x"}});
    // An empty key means "keep the stored one": the file below still has kKey while enabled turns
    // false.
    p.configure(Json{{"url", kUrl}, {"key", ""}, {"enabled", false}});
    EXPECT_EQ(p.file(), R"({"url": ")" + kUrl + R"(", "key": ")" + kKey + R"(", "enabled": false})");
    EXPECT_EQ(p.sync.retries.remaining(p.store.path.string()), 0);
    EXPECT_TRUE(p.sync.poll_wake.is_set());
    EXPECT_TRUE(google_cache::stored_snapshot(p.store)) << "the same URL keeps the cache";

    // An error now stands beside the snapshot, because a change of URL has to drop both.
    google_cache::record_error(p.store, "Грешка.");
    const std::string other = "https://script.google.com/macros/s/other/exec";
    // A missing key is treated like an empty one. enabled is the text "true" here, not the
    // boolean, and so counts as off.
    p.configure(Json{{"url", other}, {"enabled", "true"}});
    EXPECT_FALSE(google_cache::stored_snapshot(p.store));
    EXPECT_EQ(google_cache::stored_error(p.store), "");
    EXPECT_EQ(connection_file::credentials(p.store)["enabled"], false) << "only true switches it on";
    EXPECT_NE(p.file().find(kKey), std::string::npos) << "the key stays";
    EXPECT_EQ(json::storage(connection_settings::settings(p.store, Json::object())).find(kKey), std::string::npos);
}

TEST(ConnectionSettings, RefusalsLeaveTheFileAsItWas) {
    Profile p;
    // A valid connection is saved first, so a refused change has something it could spoil.
    p.configure(Json{{"url", kUrl}, {"key", kKey}, {"enabled", true}});
    const std::string before = p.file();
    const std::string bad_url = "Нужен е Google адрес на връзката, завършващ на /exec.";
    // The address cases each break one thing: the scheme, the end of the host, the real address
    // placed inside another's path, an empty id, a dot in the id, a query after /exec, a wrong
    // ending, a value that is not text. The key cases show that trimming comes before counting: 31
    // letters and a space are refused. So are six spaces, although an empty key would keep the
    // stored one.
    const struct {
        Json data;
        std::string message;
    } cases[] = {
        {{{"url", "http://script.google.com/macros/s/abc/exec"}, {"key", kKey}}, bad_url},
        {{{"url", "https://script.google.com.evil.example/macros/s/abc/exec"}, {"key", kKey}}, bad_url},
        {{{"url", "https://evil.example/https://script.google.com/macros/s/abc/exec"}, {"key", kKey}}, bad_url},
        {{{"url", "https://script.google.com/macros/s//exec"}, {"key", kKey}}, bad_url},
        {{{"url", "https://script.google.com/macros/s/a.b/exec"}, {"key", kKey}}, bad_url},
        {{{"url", "https://script.google.com/macros/s/abc/exec?x=1"}, {"key", kKey}}, bad_url},
        {{{"url", "https://script.google.com/macros/s/abc/dev"}, {"key", kKey}}, bad_url},
        {{{"url", 5}, {"key", kKey}}, bad_url},
        {{{"url", kUrl}, {"key", std::string(31, 'k') + " "}}, "Ключът трябва да съдържа поне 32 символа."},
        {{{"url", kUrl}, {"key", "      "}}, "Ключът трябва да съдържа поне 32 символа."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        EXPECT_EQ(p.refused(c.data), c.message);
        EXPECT_EQ(p.file(), before);
    }
    // A key of 32 Cyrillic letters counts its characters, not its bytes.
    p.configure(Json{{"url", kUrl}, {"key", [] {
                         std::string key;
                         for (int i = 0; i < 32; ++i) key += "к";
                         return key;
                     }()}});
    EXPECT_NE(p.file().find("\\u043a"), std::string::npos) << "non-ASCII is escaped";

    // Stands in for a running cycle. configure has to refuse instead of waiting for the lock,
    // since the unlock comes only after the call returns.
    ASSERT_TRUE(p.sync.try_lock());
    const std::string locked = p.file();
    EXPECT_EQ(p.refused(Json{{"url", kUrl}, {"key", kKey}, {"enabled", false}}),
              "Изчакай обновяването от Google, преди да променяш връзката.");
    p.sync.unlock();
    EXPECT_EQ(p.file(), locked);
    EXPECT_FALSE(p.sync.syncing()) << "configure released the lock after refusing";
}

TEST(ConnectionSettings, ApiFormOnlySwitchesOnAndOffAfterTheTransportCheck) {
    Profile p;
    Json config = test_support::synthetic_connection();
    config["enabled"] = false;
    connection_file::write_connection(p.store, config);
    const std::string before = p.file();
    const std::string separate = "API връзката се настройва отделно. Текущата настройка е запазена.";
    // The one accepted shape is apiOnly true plus enabled. An extra member, 1 in place of true, a
    // missing apiOnly, a whole web-app form and an array all get the same message.
    for (const Json& d : {Json{{"apiOnly", true}, {"enabled", true}, {"url", kUrl}},
                          Json{{"apiOnly", 1}, {"enabled", true}}, Json{{"enabled", true}},
                          Json{{"url", kUrl}, {"key", kKey}, {"enabled", true}}, Json::array()}) {
        SCOPED_TRACE(d.dump());
        EXPECT_EQ(p.refused(d), separate);
        EXPECT_EQ(p.file(), before);
    }

    const Json answer = p.configure(Json{{"apiOnly", true}, {"enabled", true}});
    EXPECT_EQ(answer["enabled"], true);
    EXPECT_EQ(answer["apiConnection"], true);
    EXPECT_EQ(answer["signInAvailable"], false) << "a TEST target has no owner sign-in";
    Json expected = config;
    expected["enabled"] = true;
    EXPECT_EQ(p.file(), json::ascii(expected)) << "every other member stays as it was, in its order";

    // A production target passes only the pinned release check.
    config["apiEnvironment"] = "production";
    // config still has enabled false, as only its copy was switched on, so this write also puts
    // the file back to off.
    connection_file::write_connection(p.store, config);
    EXPECT_EQ(p.refused(Json{{"apiOnly", true}, {"enabled", true}}), "Непроверена работна API настройка.");
    // A check that returns without throwing counts as passed. The request refused just above then
    // goes through, and the production target offers sign-in.
    p.context.release_check = [](const Json&) {};
    EXPECT_EQ(p.configure(Json{{"apiOnly", true}, {"enabled", true}})["signInAvailable"], true);
}

}  // namespace
}  // namespace mealtix
