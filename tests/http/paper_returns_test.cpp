// Paper returns through the HTTP API of a till in the local synthetic mode, whose own
// ledger keeps the registry.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "till.hpp"

namespace mealtix::testing {
namespace {

// Makes a fresh profile folder for each fixture object: the random UUID in its name keeps runs
// from sharing a ledger, and the marker file goes in before a till is built on it.
fs::path sandbox() {
    const fs::path folder = fs::temp_directory_path() / ("mealtix-paper-" + crypto::uuid4());
    fs::create_directories(folder);
    files::atomic_replace(folder / ".synthetic-sandbox", "LOCAL_SYNTHETIC_ONLY\n");
    return folder;
}

// Each test gets its own folder and its own till process. A failed assertion in SetUp skips the
// test body, but TearDown still runs, so the folder is removed then too.
class PaperReturns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(till.start(), std::nullopt);
        // The Monday after the current Sofia week: on Wednesday 2026-12-16 the week starts on
        // 12-14, so this gives 12-21. day(i) counts from here, with day(0) the Monday itself.
        monday = clock::add_days(clock::monday_of(clock::sofia_today()), 7);
        rpc("setPurchaseWeek", Json::array({clock::format_date(monday)}), "week-select-1");
    }
    void TearDown() override {
        // The till is stopped first, because its ledger lives in the folder that the next line
        // deletes.
        till.stop();
        fs::remove_all(folder);
    }
    // Unwraps "result" when the reply has one, otherwise returns the whole body. The status check
    // is not fatal, so after a failed call the test goes on with the error body, which its later
    // checks print.
    Json rpc(const std::string& method, const Json& args, const std::string& operation_id = "") {
        const Response r = till.post("/api/rpc", Json{{"method", method}, {"args", args}, {"operatorName", "Мария"},
                                                      {"operationId", operation_id}});
        EXPECT_EQ(r.status, 200) << method << ": " << r.body;
        const Json body = r.json();
        return body.contains("result") ? body["result"] : body;
    }
    std::string day(int i) const { return clock::format_date(clock::add_days(monday, i)); }

    // Must stay declared above till: members are initialised in declaration order, and till takes
    // this path.
    fs::path folder = sandbox();
    Till till{folder, {{"MEALTIX_TEST_MODE", "1"}}};
    std::chrono::year_month_day monday;
};

TEST_F(PaperReturns, ProcessThenPayOnceAndTheRepeatAnswersTheSame) {
    // One day with both a lunch and a snack, which the preview splits into two coupons.
    const Json days = Json::array({Json{{"date", day(0)}, {"lunch", "Обяд"}, {"snack", true}}});
    rpc("addManualCouponReturn", Json::array({Json{{"requestId", "paper-request-1"},
                                                   {"student", "Синтетичен Петров"},
                                                   {"className", "А"},
                                                   {"days", days}}}));
    const Json seen = rpc("getPaperReturnPreview", Json::array({"paper-request-1"}));
    ASSERT_EQ(seen["coupons"].size(), 2u) << seen;

    Json coupons = Json::array();
    // Prices each previewed coupon by its type: 360 for the lunch and 200 for the snack, which
    // make the 560 cents expected of the record.
    for (const Json& c : seen["coupons"])
        coupons.push_back(Json{{"date", c["date"]}, {"type", c["type"]}, {"reference", "№ " + c["type"].get<std::string>()},
                               {"cents", c["type"] == "Обяд" ? 360 : 200}});
    const Json processed = rpc("processPaperReturn", Json::array({Json{{"operationId", "paper-process-1"},
                                                                       {"requestId", "paper-request-1"},
                                                                       {"revision", seen["revision"]},
                                                                       {"operator", "Мария"},
                                                                       {"reason", "Предадени хартиени купони"},
                                                                       {"confirmedPaper", true},
                                                                       {"coupons", coupons}}}));
    ASSERT_EQ(processed["applied"], true) << processed;
    EXPECT_EQ(processed["record"]["cents"], 560);

    // Revision 1 is that of the processed record, not the preview's; paying moves it to 2.
    const Json pay = {{"operationId", "paper-pay-0001"}, {"requestId", "paper-request-1"}, {"revision", 1},
                      {"cents", 560},                    {"operator", "Мария"},            {"reason", "Изплатено в брой"},
                      {"cashGiven", true}};
    const Json paid = rpc("payPaperReturn", Json::array({pay}));
    ASSERT_EQ(paid["applied"], true) << paid;
    EXPECT_EQ(paid["record"]["revision"], 2);
    // The page repeats after a lost reply: the same answer, nothing paid twice.
    EXPECT_EQ(rpc("payPaperReturn", Json::array({pay})), paid);
    // A new operation id with the current revision is neither a repeat nor out of date, so only
    // the earlier payout can explain the refusal. It arrives as status 200 with a reason, which is
    // why rpc can be used.
    Json again = pay;
    again["operationId"] = "paper-pay-0002";
    again["revision"] = 2;
    EXPECT_EQ(rpc("payPaperReturn", Json::array({again}))["reason"], "Вече е изплатено или анулирано. Не изплащай повторно.");

    const Json view = rpc("getReturnViewData", Json::array());
    ASSERT_EQ(view["requests"].size(), 1u);
    EXPECT_EQ(view["requests"][0]["paperReturn"], true);
    EXPECT_EQ(view["requests"][0]["refundAmount"], "5,60 €");
    const Json ledger = rpc("getPaperReturnLedger", Json::array());
    EXPECT_EQ(ledger["scope"], "LOCAL_SYNTHETIC_ONLY");
    EXPECT_NE(ledger["records"][0]["paidAt"], "");
}

}  // namespace
}  // namespace mealtix::testing
