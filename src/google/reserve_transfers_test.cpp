#include "google/reserve_transfers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/sales.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using test_support::refusal;

namespace fs = std::filesystem;
using namespace std::chrono;

clock::TimePoint fixed_time() { return sys_days{2026y / January / 5} + 9h; }

struct Ledger {
    fs::path dir = fs::temp_directory_path() / ("mealtix-reserve-" + crypto::uuid4());
    Store s{dir / "tixel.sqlite", fixed_time};
    Ledger() {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров', 1, 'А')");
        s.settings(Json{{"employee", " Мария "}, {"week", "2026-01-05"}, {"tillName", "Каса 1"}});
    }
    ~Ledger() { fs::remove_all(dir); }

    int count(const std::string& sql) {
        auto q = s.db.prepare(sql);
        q.step();
        return static_cast<int>(q.integer(0));
    }
    void automatic(bool on) { s.settings(Json{{"autoGoogleSales", on}}); }
    Json sale_data(const char* new_id = nullptr) {
        Json days = Json::array();
        for (int i = 0; i < 5; ++i) days.push_back(Json{{"lunch", i == 0 ? "Обяд" : ""}, {"snack", false}});
        Json data = {{"student", "p1"}, {"days", days}};
        if (new_id) data["newId"] = new_id;
        return data;
    }
    // A sale saved without queueing, as a change or a sale of automatic-off times would be.
    Json saved() { return sales::save_sale(s, sale_data()); }
    void queue(const Json& sale) {
        s.atomic_write([&] { reserve::queue_new(s, sale); });
    }
    void create_rpc_register() {
        s.db.exec(
            "CREATE TABLE rpc_operations (id TEXT PRIMARY KEY, method TEXT NOT NULL, payload TEXT NOT NULL, "
            "result TEXT NOT NULL)");
    }
};

TEST(ReserveQueue, QueuesANewOwnSaleOnceWithItsReviewedHistory) {
    Ledger l;
    l.automatic(true);
    const Json sale = l.saved();
    const Json history = reserve::sale_history(l.s, sale["id"].get<std::string>());
    l.queue(sale);
    l.queue(sale);

    const Json rows = reserve::transfers(l.s);
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];
    const std::string payload = row["payload"].get<std::string>();
    EXPECT_EQ(row["id"], "mac_" + crypto::sha256_hex(payload));
    EXPECT_EQ(row["sale_id"], sale["id"]);
    EXPECT_EQ(row["state"], "pending");
    EXPECT_EQ(row["error"], "");
    EXPECT_EQ(row["receipt"], "");
    const Json job = json::parse(payload);
    EXPECT_EQ(json::sorted(job), payload);
    EXPECT_EQ(job["action"], "importReserve");
    EXPECT_EQ(job["batchId"].get<std::string>().size(), 36u);
    EXPECT_EQ(job["device"], l.s.config()["device"]);
    EXPECT_EQ(job["operator"], "Мария");
    EXPECT_EQ(job["tillName"], "Каса 1");
    EXPECT_EQ(json::sorted(job["sale"]), json::sorted(sale));
    EXPECT_EQ(json::sorted(job["events"]), json::sorted(history));
    EXPECT_EQ(job["reviewedSignature"], reserve::sale_signature(sale, history));
    EXPECT_EQ(reserve::transfer_state(l.s, sale["id"].get<std::string>()), "pending");

    const Json event = l.s.events()[0];
    EXPECT_EQ(event["kind"], "reserve-transfer-approved");
    EXPECT_EQ(event["target"], sale["id"]);
    EXPECT_EQ(event["employee"], "Мария");
    EXPECT_EQ(event["before"], "null");
    EXPECT_EQ(json::parse(event["after"].get<std::string>()),
              (Json{{"operationId", row["id"]}, {"operator", "Мария"}}));
    // Queueing added an event, so the sale's current signature moved on.
    EXPECT_NE(reserve::sale_signature(sale, reserve::sale_history(l.s, sale["id"].get<std::string>())),
              job["reviewedSignature"].get<std::string>());
}

TEST(ReserveQueue, QueuesNothingWhenOffOrNotOwn) {
    Ledger l;
    const Json sale = l.saved();
    l.queue(sale);
    EXPECT_FALSE(l.s.has_table("reserve_transfers"));

    // Only exactly true switches it on.
    l.s.db.run("UPDATE settings SET value = '1' WHERE key = 'autoGoogleSales'");
    l.queue(sale);
    EXPECT_FALSE(reserve::sync_status(l.s)["automatic"]);

    l.automatic(true);
    Json other = sale;
    other["source"] = "another-till";
    l.queue(other);
    Json copy = sale;
    copy["readOnly"] = true;
    l.queue(copy);
    EXPECT_EQ(reserve::transfers(l.s), Json::array());

    EXPECT_THROW(reserve::queue_new(l.s, sale), std::logic_error);
}

TEST(ReserveQueue, SaveAndQueueQueuesOnlyCreatingRequests) {
    Ledger l;
    const Json before_on = l.saved();
    l.automatic(true);
    const char* id = "9b2f3c1e-0c1a-4a57-8d65-1f5b7e0e2a11";
    const Json sale = reserve::save_and_queue(l.s, l.sale_data(id));
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 1);
    // A repeat of the same new id creates nothing.
    EXPECT_EQ(reserve::save_and_queue(l.s, l.sale_data(id)), sale);
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 1);
    // A change is never queued.
    Json change = l.sale_data();
    change["id"] = before_on["id"];
    change["revision"] = 1;
    change["confirmedDelta"] = 0;
    reserve::save_and_queue(l.s, change);
    EXPECT_EQ(reserve::transfer_state(l.s, before_on["id"].get<std::string>()), std::nullopt);
    EXPECT_EQ(l.count("SELECT count(*) FROM reserve_transfers"), 1);
}

TEST(ReserveQueue, OversizedJobRefusesTheSaleItself) {
    Ledger l;
    l.automatic(true);
    // The name alone fits; with the copy in the sale's audit record the job does not.
    l.s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p9', ?, 1, 'Б')", std::string(23000, 'a'));
    Json data = l.sale_data();
    data["student"] = "p9";
    const int events = l.count("SELECT count(*) FROM events");
    EXPECT_EQ(refusal([&] { reserve::save_and_queue(l.s, data); }),
              "Историята е твърде голяма за безопасен обмен. Нужно е отделно сверяване.");
    EXPECT_EQ(l.count("SELECT count(*) FROM sales"), 0);
    EXPECT_EQ(l.count("SELECT count(*) FROM events"), events);
}

TEST(ReserveQueue, SyncStatusCountsRowsAndShowsTheFirstPendingError) {
    Ledger l;
    Json empty = reserve::sync_status(l.s, true, true);
    EXPECT_EQ(empty, (Json{{"automatic", false},
                           {"connectionEnabled", true},
                           {"pending", 0},
                           {"synced", 0},
                           {"conflict", 0},
                           {"error", ""},
                           {"syncing", true}}));
    reserve::ensure_tables(l.s);
    const char* rows[][4] = {{"mac_1", "s1", "synced", "стара"},
                             {"mac_2", "s2", "pending", ""},
                             {"mac_3", "s3", "pending", "Няма връзка."},
                             {"mac_4", "s4", "pending", "Друга грешка."},
                             {"mac_5", "s5", "conflict", "Отказано."},
                             {"mac_6", "s6", "retired", ""}};
    for (const auto& r : rows)
        l.s.db.run("INSERT INTO reserve_transfers VALUES (?, ?, '{}', ?, ?, '')", r[0], r[1], r[2], r[3]);
    l.automatic(true);
    const Json status = reserve::sync_status(l.s);
    EXPECT_EQ(status["automatic"], true);
    EXPECT_EQ(status["pending"], 3);
    EXPECT_EQ(status["synced"], 1);
    EXPECT_EQ(status["conflict"], 1);
    EXPECT_EQ(status["error"], "Няма връзка.");
    EXPECT_EQ(reserve::transfers(l.s)[4]["sale_id"], "s5");
    EXPECT_EQ(reserve::transfer_state(l.s, "s6"), "retired");
    EXPECT_EQ(reserve::transfer_state(l.s, "s7"), std::nullopt);
}

TEST(ReserveQueue, HistoryIsOrderedByTimeThenInsertionAndSignatureIgnoresKeyOrder) {
    Ledger l;
    const char* events[][3] = {{"e1", "2026-01-05T10:00:00+02:00", "update"},
                               {"e2", "2026-01-05T09:00:00+02:00", "sale"},
                               {"e3", "2026-01-05T10:00:00+02:00", "cancel"}};
    for (const auto& e : events)
        l.s.db.run("INSERT INTO events VALUES (?, ?, 'Мария', ?, 's1', NULL, '{\"a\": 1}')", e[0], e[1], e[2]);
    l.s.db.run("INSERT INTO events VALUES ('e4', '2026-01-05T08:00:00+02:00', 'Мария', 'sale', 's2', NULL, NULL)");
    const Json history = reserve::sale_history(l.s, "s1");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["id"], "e2");
    EXPECT_EQ(history[1]["id"], "e1");
    EXPECT_EQ(history[2]["id"], "e3");
    EXPECT_EQ(history[0], (Json{{"id", "e2"},
                                {"at", "2026-01-05T09:00:00+02:00"},
                                {"employee", "Мария"},
                                {"kind", "sale"},
                                {"target", "s1"},
                                {"before", nullptr},
                                {"after", "{\"a\": 1}"}}));

    const Json a = {{"id", "s1"}, {"total", 360}};
    const Json b = {{"total", 360}, {"id", "s1"}};
    EXPECT_EQ(reserve::sale_signature(a, history), reserve::sale_signature(b, history));
    EXPECT_EQ(reserve::sale_signature(a, history).size(), 64u);
    EXPECT_NE(reserve::sale_signature(a, history), reserve::sale_signature(a, Json::array()));
}

TEST(RetiredOperations, RetireMonthlyValidation) {
    Ledger l;
    const std::string only_new = "Отказът е само за нова незаписана покупка.";
    const std::string invalid = "Невалидна покупка за поправка";
    const struct {
        Json data;
        std::string message;
    } cases[] = {
        {Json::array(), only_new},
        {Json{{"saleId", "monthly_0001"}, {"operatorName", "Мария"}, {"operation", "update"}}, only_new},
        {Json{{"saleId", "monthly_0001"}, {"operatorName", "Мария"}, {"targetSaleId", "x"}}, only_new},
        {Json{{"saleId", "short_id1"}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", std::string(81, 'a')}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", "monthly.0001"}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", 1234567890}, {"operatorName", "Мария"}}, invalid},
        {Json{{"saleId", "monthly_0001"}, {"operatorName", "  "}}, invalid},
        {Json{{"saleId", "monthly_0001"}}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::storage(c.data));
        EXPECT_EQ(refusal([&] { reserve::retire_monthly(l.s, c.data); }), c.message);
    }
    EXPECT_FALSE(l.s.has_table("retired_monthly"));
    EXPECT_EQ(refusal([&] {
                  reserve::retire_monthly(l.s, Json{{"saleId", std::string(80, 'a')}, {"operatorName", "Мария"}});
              }),
              "");
}

TEST(RetiredOperations, RetireMonthlyAnswers) {
    Ledger l;
    l.create_rpc_register();
    l.s.db.run("INSERT INTO rpc_operations VALUES ('done_000001', 'saveMonthlySale', '{}', '{\"ok\": true, \"n\": 3}')");
    Json monthly = l.saved();
    monthly["id"] = "mon_000001_2026-01-05";
    monthly["monthlyId"] = "mon_000001";
    l.s.db.run("INSERT INTO sales(id, student, week, body, revision) VALUES (?, 'p1', '2026-01-05', ?, 1)",
               monthly["id"].get<std::string>(), json::storage(monthly));

    auto retire = [&](const std::string& id, const char* note = "") {
        return reserve::retire_monthly(l.s, Json{{"saleId", id}, {"operatorName", "Мария"}, {"note", note}});
    };
    EXPECT_EQ(retire("done_000001"),
              (Json{{"ok", true}, {"saleId", "done_000001"}, {"state", "complete"}, {"result", {{"ok", true}, {"n", 3}}}}));
    EXPECT_EQ(retire("mon_000001")["state"], "accepted");
    EXPECT_EQ(retire("mon_000001_2026-01-05")["state"], "accepted");
    EXPECT_FALSE(l.s.has_table("retired_monthly"));  // nothing stored

    EXPECT_EQ(retire("new_000001"), (Json{{"ok", true}, {"saleId", "new_000001"}, {"state", "retired"}}));
    EXPECT_EQ(retire("new_000001")["state"], "retired");
    EXPECT_EQ(refusal([&] { retire("new_000001", "друго"); }), "Повторен номер с различни данни");
    auto q = l.s.db.prepare("SELECT payload FROM retired_monthly WHERE id = 'new_000001'");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), R"({"note": "", "operatorName": "Мария", "saleId": "new_000001"})");
    EXPECT_EQ(l.count("SELECT count(*) FROM retired_monthly"), 1);
}

TEST(RetiredOperations, AssertMonthlyLive) {
    Ledger l;
    const Json form = {{"saleId", "form_000001"}, {"operatorName", "Мария"}};
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, form); }), "");
    reserve::retire_monthly(l.s, form);
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, form); }),
              "[MONTHLY_ACTION_REQUIRED] Тази заявка е оттеглена за поправка. Използвай новия запис.");
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, Json{{"saleId", "form_000002"}}); }), "");
    EXPECT_EQ(refusal([&] { reserve::assert_monthly_live(l.s, Json::array()); }), "");
}

TEST(RetiredOperations, RetireLocalChange) {
    Ledger l;
    auto attempt = [](Json changes) {
        Json data = {{"saleId", "change_0001"}, {"operation", "update"}, {"targetSaleId", "s1"}, {"operatorName", " Петя "}};
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null())
                data.erase(k);
            else
                data[k] = v;
        }
        return data;
    };
    const Json invalid[] = {
        Json("x"),
        attempt({{"operation", "delete"}}),
        attempt({{"operation", nullptr}}),
        attempt({{"targetSaleId", ""}}),
        attempt({{"targetSaleId", 5}}),
        attempt({{"operatorName", " "}}),
        attempt({{"saleId", "short"}}),
        attempt({{"saleId", std::string(121, 'b')}}),
        attempt({{"saleId", "change 0001"}}),
    };
    for (const Json& data : invalid) {
        SCOPED_TRACE(json::storage(data));
        EXPECT_EQ(refusal([&] { reserve::retire_local_change(l.s, data); }), "Невалиден опит за промяна.");
    }

    EXPECT_EQ(reserve::retire_local_change(l.s, attempt(Json::object())),
              (Json{{"ok", true}, {"saleId", "change_0001"}, {"state", "retired"}}));
    EXPECT_EQ(reserve::retire_local_change(l.s, attempt(Json::object()))["state"], "retired");
    EXPECT_EQ(refusal([&] { reserve::retire_local_change(l.s, attempt({{"operation", "cancel"}})); }),
              "Повторен номер с различни данни.");
    EXPECT_EQ(l.count("SELECT count(*) FROM events WHERE kind = 'local-change-attempt-retired'"), 1);
    const Json event = l.s.events()[0];
    EXPECT_EQ(event["target"], "s1");
    EXPECT_EQ(event["employee"], "Петя");
    EXPECT_EQ(event["after"], R"({"operationId": "change_0001"})");
    // A withdrawn change identity is also refused as a purchase.
    EXPECT_NE(refusal([&] { reserve::assert_monthly_live(l.s, Json{{"saleId", "change_0001"}}); }), "");

    l.create_rpc_register();
    const std::string long_id(120, 'c');
    l.s.db.run("INSERT INTO rpc_operations VALUES (?, 'changeSale', '{}', '{\"ok\": true}')", long_id);
    EXPECT_EQ(reserve::retire_local_change(l.s, attempt({{"saleId", long_id}})),
              (Json{{"ok", true}, {"saleId", long_id}, {"state", "complete"}, {"result", {{"ok", true}}}}));
    EXPECT_EQ(l.count("SELECT count(*) FROM retired_monthly"), 1);
}

}  // namespace
}  // namespace mealtix
