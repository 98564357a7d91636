// Selling through the HTTP API alone, as the page does it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "open_week.hpp"

namespace mealtix::testing {
namespace {

// Adds two probes to the open week: a text of the ledger for comparing before and after a refusal,
// and a check whether an operation was completed.
class Selling : public OpenWeek {
protected:
    // Takes sales, events and config whole, so a change of settings shows as well as a booking.
    std::string ledger_digest() {
        const Json state = till.get("/api/state").json();
        return json::storage(Json::array({state["sales"], state["events"], state["config"]}));
    }
    // Gives 1 for a completed operation and 0 for anything else. It is asked by the form's saleId,
    // which names the operation, and not by the id of the booked sale.
    int receipts(const std::string& id) {
        const Json status = rpc("getSaleOperationStatus", Json::array({id}));
        return status["state"] == "complete" ? 1 : 0;
    }
};

// One chain of steps, each building on the revision or the empty list that the step before left;
// they cannot be reordered.
TEST_F(Selling, SellChangeCancelUndoAndCloseTheWeek) {
    // A seeded pupil typed as first and last name, in lower case, with extra blanks.
    Json sale = form("  синтетичен    петров ", "а", days({{"", true, true}, {"КФ", false, false}}));
    const Json booked = rpc("saveSale", Json::array({sale}));
    ASSERT_EQ(booked["ok"], true) << booked;
    // Monday's lunch 3.60 and snack 2.00 and Tuesday's special 4.50 make 10.10.
    EXPECT_EQ(booked["total"], "10,10 €");
    EXPECT_EQ(booked["employee"], "Мария");
    const std::string id = booked["targetSaleId"];

    Json listed = rpc("getSales", Json::array());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["saleId"], id);
    // The form sent a small letter; the sale is listed with the capital one.
    EXPECT_EQ(listed[0]["classLetter"], "А");
    EXPECT_EQ(listed[0]["revision"], "1");
    // The form's code КФ comes back as the full name of the dish, in the lunch field.
    EXPECT_EQ(listed[0]["days"][1]["lunch"], "Кюфте");

    Json kitchen = rpc("getKitchenReport", Json::array());
    const Json monday_a = kitchen["days"][0]["classes"][0];
    EXPECT_EQ(monday_a["classLetter"], "А");
    EXPECT_EQ(monday_a["regularLunch"], 1);
    EXPECT_EQ(monday_a["snack"], 1);
    // The special is counted for the class and, on the next line, for the whole day.
    EXPECT_EQ(kitchen["days"][1]["classes"][0]["kf"], 1);
    EXPECT_EQ(kitchen["days"][1]["kf"], 1);
    // The next class on Monday stays at zero, so the lunch was not counted twice.
    EXPECT_EQ(kitchen["days"][0]["classes"][1]["regularLunch"], 0);

    // A change names the revision as text and is priced again.
    Json change = form("Синтетичен Петров", "А", days({{"", true, true}, {"КФ", false, false}, {"", false, true}}));
    change["operation"] = "update";
    // form() made a new saleId, which names this change as an operation of its own; the sale being
    // changed is named by targetSaleId.
    change["targetSaleId"] = id;
    change["expectedRevision"] = "1";
    const Json changed = rpc("changeSale", Json::array({change}));
    // The earlier 10.10 and Wednesday's snack at 2.00 make 12.10.
    EXPECT_EQ(changed["total"], "12,10 €") << changed;
    EXPECT_EQ(changed["revision"], "2");

    Json stale = change;
    // A new id is needed, or the call would be a repeat of the change just made. What is left to
    // refuse is the expected revision "1", while the sale is now at "2".
    stale["saleId"] = crypto::uuid4();
    EXPECT_EQ(error(call("changeSale", Json::array({stale}))),
              "[SALE_ACTION_REQUIRED] Поръчката е променена или отменена. Обновете продажбите.");

    Json cancel = change;
    cancel["saleId"] = crypto::uuid4();
    cancel["operation"] = "cancel";
    cancel["expectedRevision"] = "2";
    const Json cancelled = rpc("changeSale", Json::array({cancel}));
    EXPECT_EQ(cancelled["total"], "12,10 €");
    // Cancelling counts as a revision too, although the total stays as it was.
    EXPECT_EQ(cancelled["revision"], "3");
    EXPECT_EQ(rpc("getSales", Json::array()).size(), 0u);

    // Undo takes back the newest sale.
    const Json other = rpc("saveSale", Json::array({form("Синтетичен Мария Иванова", "а", days({{"", false, true}}))}));
    ASSERT_EQ(other["ok"], true) << other;
    const Json undone = rpc("undoLastSale", Json::array(), "undo-operation-1");
    EXPECT_EQ(undone["saleId"], other["targetSaleId"]);
    EXPECT_EQ(rpc("getSales", Json::array()).size(), 0u);
    // A new operation id makes this a second undo and not a repeat of the first. The first sale is
    // cancelled and the other undone, so none is left to take back.
    EXPECT_EQ(error(call("undoLastSale", Json::array(), "undo-operation-2")), "Няма продажба за отмяна");

    // Closing keeps the week named; selling into it is refused.
    EXPECT_EQ(till.post("/api/close", "{}").json()["ok"], true);
    EXPECT_EQ(error(call("saveSale", Json::array({form("Синтетичен Петров", "а", days({{"", true, false}}))}))),
              "[SALE_ACTION_REQUIRED] Седмицата е приключена");
    EXPECT_EQ(rpc("getSales", Json::array()).size(), 0u);
    // error() expects the status 400, so a second closing must be refused, and with some message.
    EXPECT_NE(error(till.post("/api/close", "{}")), "");
}

TEST_F(Selling, OneOperationBooksOnce) {
    const Json sale = form("Синтетичен Петров", "А", days({{"", true, false}}));
    const Json first = rpc("saveSale", Json::array({sale}));
    Json retry = sale;
    // The number of attempts and the last error describe the sending and not the sale, so a retry
    // that differs only in them gets the first answer again.
    retry["attempts"] = 3;
    retry["syncError"] = "изгубен отговор";
    EXPECT_EQ(rpc("saveSale", Json::array({retry})), first);
    Json other = sale;
    // The same id with another pupil is no retry; answering it with the first result would hide
    // that this sale was never booked.
    other["name"] = "Синтетичен Мария Иванова";
    EXPECT_EQ(error(call("saveSale", Json::array({other}))), "[SALE_ACTION_REQUIRED] Повторен ID с различни данни");

    // Eight windows sending one sale at the same moment.
    const Json parallel = form("Синтетичен Мария Иванова", "А", days({{"", false, true}}));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each thread only counts its success in the atomic; the checks wait until all are
            // joined.
            if (call("saveSale", Json::array({parallel})).status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    // All eight get a success, though only one of them books: the others are answered as repeats.
    EXPECT_EQ(ok.load(), 8);
    // The first sale of this test and the one sent eight times.
    EXPECT_EQ(rpc("getSales", Json::array()).size(), 2u);
    EXPECT_EQ(receipts(parallel["saleId"]), 1);
    const Json events = till.get("/api/state").json()["events"];
    int sale_events = 0;
    for (const auto& e : events) sale_events += e["kind"] == "sale";
    EXPECT_EQ(sale_events, 2);

    // A refused mutation leaves the operator and everything else as it was.
    const std::string before = ledger_digest();
    Json wrong = form("Синтетичен Петров", "А", days({{"", true, false}}));
    // The price is what gets the sale refused; the new operator name is there to show that it is
    // not kept either.
    wrong["operatorName"] = "Друг служител";
    wrong["prices"]["lunchPrice"] = 3.5;
    EXPECT_EQ(error(call("saveSale", Json::array({wrong}))),
              "[SALE_ACTION_REQUIRED] Цените са променени. Обновете приложението.");
    EXPECT_EQ(ledger_digest(), before);
    EXPECT_EQ(receipts(wrong["saleId"]), 0);
}

TEST_F(Selling, DuplicateNeedsTheShownConfirmation) {
    const Json first = rpc("saveSale", Json::array({form("Синтетичен Петров", "А", days({{"", true, true}}))}));
    Json second = form("Синтетичен Петров", "А", days({{"П", false, true}}));
    const Json asked = rpc("saveSale", Json::array({second}));
    // The answer is a success that books nothing: the page has to show the matches and send the
    // sale again with the signature.
    ASSERT_EQ(asked["requiresConfirmation"], true) << asked;
    EXPECT_EQ(asked["saleId"], second["saleId"]);
    // Only one earlier sale exists, yet two matches come back, so the list does not hold one entry
    // per sale.
    ASSERT_EQ(asked["matches"].size(), 2u);
    EXPECT_EQ(asked["matches"][0]["saleId"], first["targetSaleId"]);
    EXPECT_EQ(receipts(second["saleId"]), 0);
    EXPECT_EQ(rpc("saveSale", Json::array({second}))["signature"], asked["signature"]) << "a stable signature";

    // The form keeps its saleId; only the signature is added. This works because asking left no
    // completed operation under that id.
    second["duplicateConfirmation"] = asked["signature"];
    const Json booked = rpc("saveSale", Json::array({second}));
    EXPECT_EQ(booked["ok"], true) << booked;
    EXPECT_EQ(booked["duplicateWarning"], true);
    EXPECT_EQ(receipts(second["saleId"]), 1);
    Json approved;
    const Json state = till.get("/api/state").json();
    for (const auto& s : state["sales"])
        if (s["id"] == booked["targetSaleId"]) approved = s.value("duplicateApprovedSaleIds", Json());
    // The confirmed duplicate is stored on the new sale. If that sale were not found, approved
    // would stay null and fail here.
    EXPECT_EQ(approved, Json::array({first["targetSaleId"]}));
}

TEST_F(Selling, BadArgumentsAreRefusedAndWriteNothing) {
    const std::string before = ledger_digest();
    const char* methods[] = {"getSales", "getConfig", "getStudents", "getBootstrapData", "getDashboardData",
                             "getKitchenReport", "getSaleOperationStatus", "getStudentCouponAvailability",
                             "saveSale", "changeSale", "undoLastSale", "setPurchaseWeek", "resetCurrentWeek",
                             "setSecondGradeEnabled", "selectRecordsWeek", "verifySaleDraft",
                             "getTechnicalDiagnostics", "retireLocalChange", "retireMonthlyOperation",
                             "retireConflictingSale", "getWeekView", "saveMonthlySale", "addManualCouponReturn",
                             "noSuchMethod"};
    // One number, a very long text, an object with mistyped fields, nested lists with a null, and
    // arguments that are no list at all.
    const Json junk[] = {
        Json::array({5}),
        Json::array({std::string(200000, 'x')}),
        Json::array({Json{{"saleId", 7}, {"days", "всички"}, {"week", Json::array()}, {"operatorName", 1}}}),
        Json::array({Json::array({Json::array({1})}), nullptr, true}),
        Json{{"not", "a list"}},
    };
    int n = 0;
    for (const char* method : methods) {
        for (const Json& args : junk) {
            SCOPED_TRACE(std::string(method) + " " + json::storage(args).substr(0, 80));
            // The counter gives each of the 120 calls (24 methods, 5 arguments) an operation id of
            // its own, so none is answered as a repeat of another.
            const Response r = call(method, args, "junk-operation-" + std::to_string(++n));
            // A method may ignore an argument it does not need and answer 200. Any other status,
            // such as a server error, ends the test.
            ASSERT_TRUE(r.status == 200 || r.status == 400) << r.body;
            if (r.status == 400) {
                EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
            }
        }
    }
    // Mistyped envelope fields.
    EXPECT_EQ(till.post("/api/rpc", Json{{"method", 5}}).status, 400);
    EXPECT_EQ(till.post("/api/rpc", Json{{"args", Json::array()}}).status, 400);
    EXPECT_EQ(till.post("/api/rpc", Json{{"method", "getSales"}, {"operationId", 5}}).status, 400);
    EXPECT_EQ(till.post("/api/sale", Json{{"student", 5}, {"days", 5}}).status, 400);
    EXPECT_EQ(till.post("/api/cancel", Json{{"id", Json::array()}}).status, 400);
    // Covers the calls answered with 200 as well: none of them may have written a sale, an event
    // or a setting.
    EXPECT_EQ(ledger_digest(), before);
}

}  // namespace
}  // namespace mealtix::testing
