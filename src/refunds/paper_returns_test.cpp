/*
 * Drives the paper-return methods against a temporary ledger and checks answers, stored rows,
 * events and the refund view. The PaperLedger fixture sets up a synthetic profile and builds
 * mutations from a fresh preview, so each test changes only the detail it is about. Refusals show
 * in two ways: reason reads a stored answer with applied false, while refusal catches a thrown
 * error, as previews and misused operation ids give. The tests go from processing and payment
 * through claims, cancellation and repeats to the fences on the electronic refund.
 */
#include "refunds/paper_returns.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "platform/environment_guard.hpp"
#include "refunds/refund_plans.hpp"
#include "refunds/refund_requests.hpp"
#include "testing/refund_ledger.hpp"

namespace mealtix {
namespace {

using refund_test::SaleSpec;
using test_support::refusal;
namespace pr = paper_returns;

const char* const kTwoDays = "Понеделник – 02.03.2026 → Обяд + Закуска | Вторник – 03.03.2026 → Специално меню";

// A local synthetic profile: the paper methods go to this ledger's own registry.
struct PaperLedger : refund_test::Ledger {
    // Set in the process environment for the fixture's lifetime; local carries the same value for
    // the calls that take an Env argument.
    test_support::ScopedEnv mode{"MEALTIX_TEST_MODE", "1"};
    platform::Env local = platform::fixed_env({{"MEALTIX_TEST_MODE", "1"}});
    int next = 0;

    PaperLedger() {
        // The profile check accepts the ledger only with this marker file; the last test removes
        // it and is refused.
        files::atomic_replace(dir.path / environment_guard::synthetic_marker, environment_guard::synthetic_marker_text);
    }

    Json call(const std::string& method, const Json& args) {
        return pr::call(store, method, args, std::filesystem::path(), local);
    }
    Json preview(const std::string& id) { return call("getPaperReturnPreview", Json::array({id})); }

    // Gives "paper-op-1000", "paper-op-1001" and so on. A fresh id per call keeps a test from
    // receiving an earlier stored answer by accident.
    std::string op() { return "paper-op-" + std::to_string(1000 + next++); }

    // The processing of the lines against the request's preview.
    Json paper(const std::string& id, const std::vector<std::pair<const char*, int>>& lines,
               const std::string& operation = "") {
        // Takes its own preview, so a request that can no longer be previewed throws here before
        // any mutation is sent. Fewer lines than coupons give a short list on purpose; surplus
        // lines are dropped.
        const Json seen = preview(id);
        Json coupons = Json::array();
        for (std::size_t i = 0; i < lines.size() && i < seen["coupons"].size(); ++i)
            coupons.push_back(Json{{"date", seen["coupons"][i]["date"]},
                                   {"type", seen["coupons"][i]["type"]},
                                   {"reference", lines[i].first},
                                   {"cents", lines[i].second}});
        return Json{{"operationId", operation.empty() ? op() : operation},
                    {"requestId", id},
                    {"revision", seen["revision"]},
                    {"operator", "  Мария  Иванова "},
                    {"reason", "Хартиени купони"},
                    {"confirmedPaper", true},
                    {"coupons", coupons}};
    }
    Json process(const std::string& id, const std::vector<std::pair<const char*, int>>& lines,
                 const std::string& operation = "") {
        return mutate("processPaperReturn", paper(id, lines, operation));
    }
    Json mutate(const std::string& method, const Json& data) { return call(method, Json::array({data})); }
    Json pay(const std::string& id, const Json& revision, const Json& cents, const Json& extra = Json::object()) {
        Json data = {{"operationId", op()}, {"requestId", id}, {"revision", revision}, {"cents", cents},
                     {"operator", "Мария"},  {"reason", "Изплащане"}, {"cashGiven", true}};
        // Extra fields overwrite the defaults, which is how a case turns cashGiven to false.
        for (const auto& [k, v] : extra.items()) data[k] = v;
        return mutate("payPaperReturn", data);
    }
    std::int64_t events(const std::string& kind) {
        auto q = store.db.prepare("SELECT count(*) FROM events WHERE kind = ?");
        q.bind(1, kind);
        // A count query yields one row even when nothing matches, so the step needs no check.
        q.step();
        return q.integer(0);
    }
};

std::string reason(const Json& answer) {
    // The default of true makes an answer without the applied field fail as well.
    EXPECT_FALSE(answer.value("applied", true)) << answer.dump();
    return answer.value("reason", std::string());
}

TEST(PaperReturns, ProcessThenPayKeepsOneRecordWithItsRevisions) {
    PaperLedger l;
    // Two coupons on one day and a third on the next: the snack and the lunch of 2 March must not
    // block each other.
    l.local_request("rq-1", {{"2026-03-02", "Обяд"}, {"2026-03-02", "Закуска"}, {"2026-03-03", "Пържола"}});
    const Json seen = l.preview("rq-1");
    EXPECT_EQ(seen["coupons"].size(), 3u);
    EXPECT_EQ(seen["coupons"][2]["type"], "Пържола");  // as the request names it

    // The references differ in case and spacing to show the folding; the prices add up to 360 +
    // 200 + 450 = 1010.
    const Json done = l.process("rq-1", {{" AB  12 ", 360}, {"ab 13", 200}, {"AB 14", 450}});
    ASSERT_TRUE(done["applied"].get<bool>()) << done.dump();
    const Json& record = done["record"];
    EXPECT_EQ(record["cents"], 1010);
    EXPECT_EQ(record["revision"], 1);
    EXPECT_EQ(record["operator"], "Мария Иванова");
    EXPECT_EQ(record["coupons"][0]["reference"], "ab 12");
    EXPECT_EQ(record["sourceLabel"], pr::kLocalLabel);

    // The refund view shows it as processed on paper; the electronic road is fenced.
    const Json rows = refund_requests::request_rows(l.store, refund_requests::read_cache(l.store));
    // The ledger holds a single request, so row 0 is the processed one.
    EXPECT_TRUE(rows[0]["paperReturn"].get<bool>());
    EXPECT_TRUE(rows[0]["processed"].get<bool>());
    EXPECT_EQ(rows[0]["refundCents"], 1010);
    EXPECT_EQ(refusal([&] { refund_plans::preview(l.store, "rq-1", l.local); }),
              "Електронният опит е прекратен или заявлението е обработено по хартиени купони. Не повтаряй стария опит.");

    // Each case spoils one part of a valid payment: old revision, wrong amount, revision as text,
    // cash not confirmed, and a split whose 10 + 1010 makes 1020 instead of 1010.
    struct Case {
        Json revision, cents, extra;
        const char* message;
    } cases[] = {
        {2, 1010, Json::object(), "Сумата или записът е променен. Прегледай отново."},
        {1, 1000, Json::object(), "Сумата или записът е променен. Прегледай отново."},
        {"1", 1010, Json::object(), "Сумата или записът е променен. Прегледай отново."},
        {1, 1010, Json{{"cashGiven", false}}, "Потвърди лично предаването на парите."},
        {1, 1010, Json{{"settlement", {{"version", 1}, {"totalCents", 1010}, {"paperCents", 10}, {"cashCents", 1010}}}},
         "Несъгласувано прихващане. Нужно е сверяване."},
    };
    // The refusals must leave the record at revision 1, or the valid payment below would fail.
    for (const Case& c : cases) EXPECT_EQ(reason(l.pay("rq-1", c.revision, c.cents, c.extra)), c.message);

    // Here 10 on paper and 1000 in cash make the recorded 1010.
    const Json split = {{"version", 1}, {"totalCents", 1010}, {"paperCents", 10}, {"cashCents", 1000}};
    const Json paid = l.pay("rq-1", 1, 1010, Json{{"settlement", split}});
    ASSERT_TRUE(paid["applied"].get<bool>()) << paid.dump();
    EXPECT_EQ(paid["record"]["revision"], 2);
    EXPECT_EQ(paid["record"]["paidBy"], "Мария");
    EXPECT_EQ(paid["record"]["settlement"], split);
    // Revision 2 and the amount are right, so the refusal comes from the payment already made.
    EXPECT_EQ(reason(l.pay("rq-1", 2, 1010)), "Вече е изплатено или анулирано. Не изплащай повторно.");

    const Json ledger = l.call("getPaperReturnLedger", Json::array());
    EXPECT_EQ(ledger["scope"], pr::kLocalScope);
    ASSERT_EQ(ledger["records"].size(), 1u);
    EXPECT_EQ(ledger["records"][0]["settlementVersion"], 1);
    EXPECT_EQ(l.events("test-processPaperReturn"), 1);
    EXPECT_EQ(l.events("test-payPaperReturn"), 1);
    // Five spoiled payments and the second payment after the valid one.
    EXPECT_EQ(l.events("test-paper-action-rejected"), 6);
}

TEST(PaperReturns, ClaimsKeepAPaperCouponAndAPupilDayInOneReturn) {
    PaperLedger l;
    // rq-1 and rq-3 ask for the same day and type, while rq-2 differs in its day. A clash of rq-2
    // can thus come only from the coupon reference, and one of rq-3 only from the pupil's day.
    l.local_request("rq-1", {{"2026-03-02", "Обяд"}});
    l.local_request("rq-2", {{"2026-03-03", "Обяд"}});
    l.local_request("rq-3", {{"2026-03-02", "Обяд"}});
    l.local_request("rq-4", {{"2026-03-04", "Обяд"}, {"2026-03-05", "Обяд"}});
    ASSERT_TRUE(l.process("rq-1", {{"T-1", 360}})["applied"].get<bool>());

    const char* claimed = "Купонът или денят вече участва в хартиено връщане. Провери историята.";
    EXPECT_EQ(reason(l.process("rq-2", {{"t-1", 360}})), claimed);  // the same reference, other case
    EXPECT_EQ(reason(l.process("rq-3", {{"T-9", 360}})), claimed);  // the same pupil-day
    // The two references fold to the same text within one request, which is caught before the
    // claims table is asked.
    EXPECT_EQ(reason(l.process("rq-4", {{"X-1", 360}, {"x-1", 360}})), "Един хартиен купон е посочен два пъти.");
    // A price of 0 lies below the minimum of 1 cent.
    EXPECT_EQ(reason(l.process("rq-4", {{"X-1", 360}, {"X-2", 0}})), "Въведи проверената цена на всеки купон в центове.");
    // One line for two wanted coupons fails on the count.
    EXPECT_EQ(reason(l.process("rq-4", {{"X-1", 360}})), "Купоните не съвпадат със заявлението.");
    // None of the refusals left a claim behind: the other request still takes its coupons.
    EXPECT_TRUE(l.process("rq-2", {{"T-2", 360}})["applied"].get<bool>());
    // Two applied returns with one coupon each leave a ticket claim and a pupil-day claim apiece.
    EXPECT_EQ(l.count("SELECT count(*) FROM paper_return_claims"), 4);
    EXPECT_EQ(l.count("SELECT count(*) FROM paper_return_records"), 2);
}

TEST(PaperReturns, ACancelledReturnEndsItAndKeepsItsClaims) {
    PaperLedger l;
    l.local_request("rq-1", {{"2026-03-02", "Обяд"}});
    l.local_request("rq-2", {{"2026-03-03", "Обяд"}});
    ASSERT_TRUE(l.process("rq-1", {{"C-1", 360}})["applied"].get<bool>());
    // The revision is fixed at 1, so the second attempt also proves that the refused first one did
    // not move the counter.
    const auto cancel = [&](const Json& cents) {
        return l.mutate("cancelPaperReturn", Json{{"operationId", l.op()}, {"requestId", "rq-1"}, {"revision", 1},
                                                  {"cents", cents}, {"operator", "Мария"}, {"reason", " Грешка  в броя "}});
    };
    // The recorded amount is 360; naming 200 is refused though the revision fits.
    EXPECT_EQ(reason(cancel(200)), "Сумата или записът е променен. Прегледай отново.");
    const Json done = cancel(360);
    ASSERT_TRUE(done["applied"].get<bool>()) << done.dump();
    EXPECT_EQ(done["record"]["revision"], 2);
    EXPECT_TRUE(done["record"]["cancelled"].get<bool>());
    EXPECT_EQ(done["record"]["cancellation"]["reason"], "Грешка в броя");
    EXPECT_EQ(done["record"]["cancellation"]["operator"], "Мария");
    // Uses the revision after the cancellation, so what stops the payment is the cancelled state
    // and not an old number.
    EXPECT_EQ(reason(l.pay("rq-1", 2, 360)), "Вече е изплатено или анулирано. Не изплащай повторно.");

    const Json rows = refund_requests::request_rows(l.store, refund_requests::read_cache(l.store));
    // Looked up by id because the other request is in the view too, and its position is not part
    // of the test.
    for (const Json& row : rows)
        if (row["requestId"] == "rq-1") EXPECT_TRUE(row["cancelled"].get<bool>());
    // The cancelled return's paper coupon stays used.
    EXPECT_EQ(reason(l.process("rq-2", {{"c-1", 360}})), "Купонът или денят вече участва в хартиено връщане. Провери историята.");
    EXPECT_EQ(l.events("test-cancelPaperReturn"), 1);
}

TEST(PaperReturns, ARepeatedOperationAnswersItsStoredAnswer) {
    PaperLedger l;
    l.local_request("rq-1", {{"2026-03-02", "Обяд"}});
    // Built while the request is still open; it is sent again at the end, when a new preview would
    // be refused.
    const Json zero = l.paper("rq-1", {{"R-1", 0}}, "paper-repeat-1");
    const Json refused = l.mutate("processPaperReturn", zero);
    EXPECT_EQ(reason(refused), "Въведи проверената цена на всеки купон в центове.");
    // The same id now carries 360 instead of 0. The payload differs, so the call throws instead of
    // returning the stored refusal.
    EXPECT_EQ(refusal([&] { l.process("rq-1", {{"R-1", 360}}, "paper-repeat-1"); }), "Повторен номер с различни данни.");
    EXPECT_EQ(refusal([&] { l.mutate("processPaperReturn", Json{{"operationId", "short"}}); }),
              "Невалиден номер на операция.");

    // Previews again after the refusal, which works because a refused processing leaves the
    // request open.
    const Json data = l.paper("rq-1", {{"R-1", 360}}, "paper-repeat-2");
    const Json done = l.mutate("processPaperReturn", data);
    ASSERT_TRUE(done["applied"].get<bool>());
    // Both answers stand as they were given, though the request is processed by now.
    EXPECT_EQ(l.mutate("processPaperReturn", data), done);
    EXPECT_EQ(l.mutate("processPaperReturn", zero), refused);
    // Repeats return before the mutation runs, so they add no event: one refusal and one
    // processing remain.
    EXPECT_EQ(l.events("test-paper-action-rejected"), 1);
    EXPECT_EQ(l.events("test-processPaperReturn"), 1);
    EXPECT_EQ(l.count("SELECT count(*) FROM paper_return_records"), 1);
}

TEST(PaperReturns, PreviewRefusesWhatIsNotAPlainPaperReturn) {
    PaperLedger l;
    SaleSpec bought;
    // Index 1 is Tuesday, 3 March 2026, the day that g-bought and g-weeks both ask for.
    bought.days[1] = {"Кюфте", false};
    l.sale(bought);
    // 7 March 2026 is a Saturday, so the weekday check refuses it.
    l.local_request("rq-weekend", {{"2026-03-07", "Обяд"}});
    l.local_request("rq-done", {{"2026-03-02", "Обяд"}}, "processed");
    // Sets status and recordState freely, so each shared request fails at the check it is meant
    // for.
    const auto shared = [&](const char* id, const char* coupons, const char* status, const char* state) {
        Json r = l.google_request(id, coupons);
        r["status"] = status;
        r["recordState"] = state;
        return r;
    };
    // A special lunch bought answers a wanted special menu.
    l.snapshot(Json::array({shared("g-bought", "Вторник – 03.03.2026 → Специално меню", " валидно ", "COMPLETE"),
                            // Days of two weeks: the purchase lies in the later one.
                            shared("g-weeks", "Петък – 27.02.2026 → Обяд | Вторник – 03.03.2026 → Кюфте", "ВАЛИДНО",
                                   "COMPLETE"),
                            shared("g-9", "Понеделник – 02.03.2026 → Обяд", "НЕВАЛИДНО", "COMPLETE"),
                            shared("g-saved", "Понеделник – 02.03.2026 → Обяд", "ВАЛИДНО", "")}));

    // The order of the checks decides each message. " валидно " passes the status check and gets
    // as far as the purchase; the empty recordState of g-saved is stopped before its status is
    // looked at. Ids are given with and without the prefix to show that both find the row.
    struct Case {
        const char* id;
        const char* message;
    } cases[] = {
        {"google:g-bought", "Има електронна покупка за тези дни. Прегледай я; не обработвай повторно като хартиени купони."},
        {"google:g-weeks", "Има електронна покупка за тези дни. Прегледай я; не обработвай повторно като хартиени купони."},
        {"rq-weekend", "Невалидни дни или купони."},
        {"rq-done", "Има обработване, отказ или непотвърден резултат. Първо свери операцията."},
        {"google:g-9", "Невалидно заявление: нужна е отделна проверка, хартиеният режим не отменя срока."},
        {"g-saved", "Има обработване, отказ или непотвърден резултат. Първо свери операцията."},
        {"rq-none", "Заявлението не е намерено еднозначно. Нищо не е променено."},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal([&] { l.preview(c.id); }), c.message) << c.id;
    // The attempt preview does not ask for a valid status.
    EXPECT_EQ(l.call("getReturnAttemptPreview", Json::array({"google:g-9"}))["requestId"], "g-9");
}

TEST(PaperReturns, AClosedAttemptFencesTheElectronicPreview) {
    PaperLedger l;
    SaleSpec bought;
    // A purchase on the requested Monday makes the electronic preview work.
    bought.days[0] = {"Обяд", false};
    l.sale(bought);
    l.local_request("rq-1", {{"2026-03-02", "Обяд"}});
    // Shows that the electronic refund is open before the closure, so the later refusal is due to
    // the closure alone.
    EXPECT_EQ(refund_plans::preview(l.store, "rq-1", l.local)["cents"], 360);

    const Json seen = l.call("getReturnAttemptPreview", Json::array({"rq-1"}));
    Json data = {{"operationId", l.op()}, {"requestId", "rq-1"}, {"revision", "stale"},
                 {"operator", "Мария"},   {"reason", "Спрян опит"}};
    EXPECT_EQ(reason(l.mutate("retireReturnAttempt", data)), "Заявлението е променено. Прегледай го отново.");
    // The refused attempt has used up its id; sending the corrected revision under it would throw
    // as a repeat with different data.
    data["operationId"] = l.op();
    data["revision"] = seen["revision"];
    const Json retired = l.mutate("retireReturnAttempt", data);
    ASSERT_TRUE(retired["applied"].get<bool>()) << retired.dump();
    EXPECT_EQ(retired["receipt"]["state"], "retired");
    // A second retirement keeps the first closure.
    data["operationId"] = l.op();
    // The revision from the first preview still fits, because a closure is not among the digested
    // fields. The new reason is not kept: the receipt equals the first one.
    data["reason"] = "Друго";
    EXPECT_TRUE(json::same_unordered(l.mutate("retireReturnAttempt", data)["receipt"], retired["receipt"]));

    EXPECT_EQ(refusal([&] { refund_plans::preview(l.store, "rq-1", l.local); }),
              "Електронният опит е прекратен или заявлението е обработено по хартиени купони. Не повтаряй стария опит.");
    const Json rows = refund_requests::request_rows(l.store, refund_requests::read_cache(l.store));
    // The refund view shows the closure exactly as the retirement returned it.
    EXPECT_TRUE(json::same_unordered(rows[0]["processingAttemptClosure"], retired["receipt"]));
}

TEST(PaperReturns, TheSharedRegistryFencesFromTheCache) {
    // Uses the plain ledger, not PaperLedger, so the closure has to come from the cached snapshot
    // and not from local tables.
    refund_test::Ledger l;  // the production mode
    SaleSpec bought;
    bought.days[0] = {"Обяд", false};
    l.sale(bought);
    l.snapshot(Json::array({l.google_request("g-1", "Понеделник – 02.03.2026 → Обяд")}), Json::array(),
               Json{{"returnAttemptClosures", Json::array({Json{{"state", "retired"}, {"requestId", "g-1"}}})}});
    // The prefixed id is matched with the closure stored under "g-1". The message differs from the
    // one the local registry gives.
    EXPECT_EQ(refusal([&] { refund_plans::preview(l.store, "google:g-1", l.env); }),
              "Опитът е прекратен или има хартиено връщане.");
}

TEST(PaperReturns, TheLocalRegistryNeedsItsOwnProfile) {
    PaperLedger l;
    // Only the marker goes; the test mode stays set, so the refusal is due to the missing file.
    std::filesystem::remove(l.dir.path / environment_guard::synthetic_marker);
    EXPECT_EQ(refusal([&] { l.call("getPaperReturnLedger", Json::array()); }),
              "ТЕСТ: нужен е отделен синтетичен профил. Работният профил не се отваря.");
    // The refused call has left no paper table behind.
    EXPECT_FALSE(l.store.has_table("paper_return_records"));
}

}  // namespace
}  // namespace mealtix
