// The built till keeping its copy of the shared ledger: the start-up cycle reads the
// simulator's snapshot, later copies only move forward, and a refused copy leaves the
// stored one and the ledger as they were while the status shows why.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "gateway_sim.hpp"
#include "testing/fixtures.hpp"
#include "testing/synthetic_connection.hpp"
#include "till.hpp"

namespace mealtix::testing {
namespace {

using test_support::TempFolder;

void synthetic_profile(const fs::path& folder) {
    files::atomic_replace(folder / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    files::atomic_replace(folder / "google-connection.json", json::ascii(test_support::synthetic_connection()));
}

Json shared_sale(const char* id) {
    Json days = Json::array();
    for (int d = 0; d < 5; ++d) days.push_back(Json{{"lunch", d < 2 ? "Обяд" : ""}, {"snack", d == 0}});
    return Json{{"id", id},
                {"name", "Ана Иванова"},
                {"className", "3Б"},
                {"status", "active"},
                {"created", "2026-12-14T08:00:00+02:00"},
                {"employee", "Мария"},
                {"week", "2026-12-14"},
                {"days", days},
                {"total", 920},
                {"prices", {{"Обяд", 360}, {"Кюфте", 450}, {"Закуска", 200}, {"Кебапче", 450}, {"Пържола", 450}}}};
}

// The cache after a cycle that the refresh route started, read without starting
// another one; a refresh asked while a cycle runs starts none, so it is asked again.
Json refreshed(const Till& till, const std::function<bool(const Json&)>& done) {
    Json cache;
    for (int attempt = 0; attempt < 5; ++attempt) {
        till.wait_for_status([](const Json&) { return true; });
        EXPECT_EQ(till.post("/api/google-refresh", "{}").status, 200);
        till.wait_for_status([](const Json&) { return true; });
        cache = till.post("/api/google-balances", "{}").json()["result"];
        if (done(cache)) return cache;
    }
    ADD_FAILURE() << "no cycle gave the expected copy: " << json::storage(cache).substr(0, 2000);
    return cache;
}

// The shared sale's copy in the ledger, or null.
Json local_copy(const Till& till, const std::string& remote_id) {
    const Json state = till.get("/api/state").json();
    for (const Json& sale : state["sales"])
        if (json::text_of(sale, "remoteId") == remote_id) return sale;
    return nullptr;
}

TEST(GoogleCache, CopiesMoveForwardOnlyAndARefusalKeepsTheStoredOne) {
    GatewaySim sim;
    sim.control("POST", "config", Json{{"token", "synthetic-local"}, {"key", "till-key"}});
    sim.control("POST", "ledger", Json{{"sales", Json::array({shared_sale("g-1"), shared_sale("g-2")})}});
    sim.control("POST", "snapshot", Json{{"noManifest", true}});
    sim.control("POST", "clock", Json{{"exportedAt", "2026-12-18T09:00:00+02:00"}});
    TempFolder dir;
    synthetic_profile(dir.path);
    Till till(dir.path, {{"MEALTIX_TEST_MODE", "1"}, {"MEALTIX_SYNTHETIC_GATEWAY", sim.origin()}});
    ASSERT_EQ(till.start(), std::nullopt);

    // The start-up cycle: a first copy without a manifest is kept, its proof unverified.
    const Json first = till.wait_for_first_copy();
    EXPECT_EQ(first["lastSuccess"], "2026-12-18T09:00:00+02:00");
    EXPECT_EQ(first["error"], "");
    Json cache = till.post("/api/google-balances", "{}").json()["result"];
    EXPECT_EQ(cache["salesProof"]["state"], "unverified");
    EXPECT_EQ(cache["salesProof"]["received"], 2);
    const Json copy = local_copy(till, "g-1");
    ASSERT_TRUE(copy.is_object()) << "the shared sale is bound into the ledger";
    EXPECT_EQ(copy["readOnly"], true);

    // With the manifest the proof is verified; the same time again is accepted.
    sim.control("POST", "snapshot", Json::object());
    cache = refreshed(till, [](const Json& c) { return c["salesProof"]["state"] == "verified"; });
    EXPECT_EQ(cache["error"], "");
    EXPECT_EQ(cache["lastSuccess"], "2026-12-18T09:00:00+02:00");
    const std::string stored_at = cache["salesProof"]["storedAt"];

    struct Refusal {
        Json switches;
        const char* message;
    };
    const Refusal refusals[] = {
        {{{"olderExportedAt", 1}}, "Получено е по-старо Google копие. Запазените данни остават."},
        {{{"dropSale", "g-2"}}, "Непълно Google копие: липсват познати покупки. Последните данни са запазени."},
        {{{"wrongDigest", true}}, "Непълно или променено Google копие. Последните проверени данни са запазени."},
        {{{"salesSpreadsheetId", "another-set"}}, "Google копието е от друг комплект."},
    };
    for (const Refusal& r : refusals) {
        sim.control("POST", "snapshot", r.switches);
        const std::string expected = r.message;
        cache = refreshed(till, [&](const Json& s) { return s["error"] == expected; });
        EXPECT_EQ(cache["lastSuccess"], "2026-12-18T09:00:00+02:00") << r.message;
        EXPECT_EQ(cache["salesProof"]["storedAt"], stored_at) << "the stored copy stays: " << r.message;
        EXPECT_EQ(cache["retryInSeconds"], 0) << "a refused copy starts no back-off: " << r.message;
        EXPECT_TRUE(local_copy(till, "g-2").is_object()) << r.message;
    }

    // A later, complete copy is taken again and forgets the error.
    sim.control("POST", "snapshot", Json::object());
    sim.control("POST", "clock", Json{{"advance", 60}});
    cache = refreshed(till, [](const Json& c) { return c["lastSuccess"] == "2026-12-18T09:01:00+02:00"; });
    EXPECT_EQ(cache["error"], "");
}

TEST(GoogleCache, ExchangeFileAndConnectionSettings) {
    TempFolder dir;
    Till till(dir.path);
    ASSERT_EQ(till.start(), std::nullopt);

    // Only the reserve system's exchange file is imported.
    const Json wrong = till.post("/api/google-file", Json{{"snapshot", {{"protocol", 3}}}}).json();
    EXPECT_EQ(wrong["error"], "Нужен е файл за обмен на резервната система.");
    Json file = {{"format", "tixel-reserve-v3"},
                 {"protocol", 3},
                 {"exportedAt", "2026-12-18T10:00:00+02:00"},
                 {"requests", Json::array()},
                 {"records", Json::array()},
                 {"sales", Json::array({shared_sale("f-1")})},
                 // Outside the synthetic mode every copy carries the shared registry.
                 {"commonTestRegistryVersion", 1},
                 {"environment", "production"},
                 {"registryRevision", 0},
                 {"paperRecords", Json::array()},
                 {"returnAttemptClosures", Json::array()}};
    const Response taken = till.post("/api/google-file", Json{{"snapshot", file}});
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.json()["result"]["lastSuccess"], "2026-12-18T10:00:00+02:00");
    EXPECT_TRUE(local_copy(till, "f-1").is_object());
    file["exportedAt"] = "2026-12-18T09:59:59+02:00";
    EXPECT_EQ(till.post("/api/google-file", Json{{"snapshot", file}}).json()["error"],
              "Получено е по-старо Google копие. Запазените данни остават.");

    // The web-app connection: its rules, the key kept without retyping and never shown.
    const std::string url = "https://script.google.com/macros/s/AKfy_cb-123/exec";
    const std::string key(32, 'k');
    struct Case {
        Json body;
        const char* error;
    };
    const Case refused[] = {
        {{{"url", "https://example.com/macros/s/x/exec"}, {"key", key}, {"enabled", true}},
         "Нужен е Google адрес на връзката, завършващ на /exec."},
        {{{"url", url}, {"key", std::string(31, 'k')}, {"enabled", true}}, "Ключът трябва да съдържа поне 32 символа."},
    };
    for (const Case& c : refused) EXPECT_EQ(till.post("/api/google-settings", c.body).json()["error"], c.error);
    EXPECT_FALSE(fs::exists(dir.path / "google-connection.json")) << "a refusal writes nothing";

    Response saved = till.post("/api/google-settings", Json{{"url", url}, {"key", key}, {"enabled", false}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body.find(key), std::string::npos) << "the key never leaves the file";
    EXPECT_EQ(saved.json()["result"]["hasKey"], true);
    // A change waits for the refresh that the last one started.
    till.wait_for_status([](const Json&) { return true; });
    saved = till.post("/api/google-settings", Json{{"url", url}, {"key", ""}, {"enabled", true}});
    EXPECT_EQ(saved.json()["result"]["enabled"], true);
    const Json stored = json::parse(files::read(dir.path / "google-connection.json"));
    EXPECT_EQ(stored["key"], key) << "an empty key keeps the stored one";
    struct stat info {};
    ASSERT_EQ(::stat((dir.path / "google-connection.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Response status = till.post("/api/google-status", "{}");
    EXPECT_EQ(status.body.find(key), std::string::npos);
    EXPECT_EQ(status.json()["result"]["url"], url);
    EXPECT_EQ(status.json()["result"]["lastSuccess"], "") << "a new address forgets the old copy";
}

}  // namespace
}  // namespace mealtix::testing
