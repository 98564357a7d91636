// Refunds through the built till against the gateway simulator: whatever the network or a
// power cut does, a refund is processed and paid out once under one identity; two tills
// never pay one refund twice; a receipt that disagrees stays a conflict until reviewed;
// and the balances add up to what was refunded, cancelled and handed out.
#include <gtest/gtest.h>

#include <set>

#include "core/sqlite.hpp"
#include "selling_till.hpp"

namespace mealtix::testing {
namespace {

// The till gives up on a held reply after 3 s instead of the real API's wait.
const std::map<std::string, std::string> kShortReplyWait = {{"MEALTIX_SYNTHETIC_API_TIMEOUT_MS", "3000"}};

constexpr const char* kOperator = "Мария";

Json ok_result(const Till& till, const char* path, const Json& body) {
    const Response r = till.post(path, body);
    if (r.status != 200) throw std::runtime_error(std::string(path) + ": " + r.body);
    return r.json()["result"];
}

std::string refusal(const Till& till, const char* path, const Json& body) {
    const Response r = till.post(path, body);
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    return r.json().value("error", "");
}

std::string next_monday() { return clock::format_date(clock::add_days(clock::monday_of(clock::sofia_today()), 7)); }

// Monday of next week as the sale form sends it: a lunch (empty, "Обяд" or a special
// code such as "КФ") and the snack; the other days empty.
Json monday_only(const std::string& special, bool lunch, bool snack) {
    Json days = Json::array({Json{{"special", special}, {"lunch", lunch}, {"snack", snack}}});
    while (days.size() < 5) days.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
    return days;
}

// Refunds the whole Monday of a pupil's purchase: sold, transferred and bound, then asked
// back at this till. The request id.
std::string bought_and_asked_back(SellingTill& t, const std::string& name, const std::string& special, bool lunch,
                                  bool snack) {
    const std::string op = crypto::uuid4();
    const Response sold = t.rpc("saveSale",
                                Json::array({Json{{"saleId", op},
                                                  {"weekStart", next_monday()},
                                                  {"prices", {{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                                                  {"name", name},
                                                  {"classLetter", "а"},
                                                  {"days", monday_only(special, lunch, snack)},
                                                  {"operatorName", kOperator}}}),
                                op);
    if (sold.status != 200) throw std::runtime_error("saveSale: " + sold.body);
    const std::string sale = sold.json()["result"]["targetSaleId"].get<std::string>();
    t.settle([&] { return t.bound(sale); });

    const std::string id = "return-" + crypto::uuid4();
    const std::string menu = special.empty() ? (lunch ? "Обяд" : "") : "Специално меню";
    const Response asked = t.rpc(
        "addManualCouponReturn",
        Json::array({Json{{"requestId", id},
                          {"student", name},
                          {"className", "А"},
                          {"days", Json::array({Json{{"date", next_monday()}, {"lunch", menu}, {"snack", snack}}})}}}),
        id);
    if (asked.status != 200) throw std::runtime_error("addManualCouponReturn: " + asked.body);
    return id;
}

// Processes the request as the page does after the preview; the plan.
Json process(const SellingTill& t, const std::string& id) {
    const Json plan = ok_result(t.till(), "/api/google-preview", Json{{"requestId", id}});
    const Json done =
        ok_result(t.till(), "/api/google-process", Json{{"requestId", id}, {"plan", plan}, {"operator", kOperator}});
    EXPECT_EQ(done["queued"], true) << done;
    return plan;
}

Json pay(const Till& till, const std::string& id, const Json& settlement = nullptr) {
    return ok_result(till, "/api/google-paid", Json{{"requestId", id}, {"operator", kOperator}, {"settlement", settlement}});
}

Json split(std::int64_t total, std::int64_t paper) {
    return Json{{"version", 1}, {"totalCents", total}, {"paperCents", paper}, {"cashCents", total - paper}};
}

Json balances(const Till& till) { return ok_result(till, "/api/google-balances", Json::object())["records"]; }

Json balance(const Till& till, const std::string& id) {
    for (const Json& b : balances(till))
        if (b["requestId"] == id) return b;
    return nullptr;
}

bool paid(const Json& b) { return b.is_object() && json::text_of(b, "paidAt") != ""; }

// The refund queue record as the till's ledger holds it.
Json stored_refund(const Till& till, const std::string& id) {
    sql::Database db((till.profile() / "tixel.sqlite").string(), sql::Database::Options{.read_only = true, .create = false});
    auto row = db.prepare("SELECT body FROM reserve_refunds WHERE id = ?");
    row.bind(1, id);
    return row.step() ? json::parse(row.text(0)) : Json();
}

// Audit events of the kind for the target in the till's ledger.
int events(const Till& till, const std::string& kind, const std::string& target) {
    const Json exported = till.get("/api/export").json();
    int n = 0;
    for (const Json& e : exported["events"]) n += e.value("kind", "") == kind && e.value("target", Json()) == target;
    return n;
}

// Asks for cycles until the condition holds (at most limit).
void until(const SellingTill& t, const std::function<bool()>& done, const std::string& what,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const Response status = t.till().post("/api/google-status", "{}");
        if (status.status == 200 && status.json()["result"]["syncing"] != true && done()) return;
        t.refresh();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    FAIL() << "the till did not reach: " << what;
}

// What the simulator knows of the refund jobs of one request.
Json shared_records(const GatewaySim& sim, const std::string& id) {
    const Json ledger = sim.control("GET", "ledger");
    Json out = Json::array();
    for (const Json& r : ledger["records"])
        if (r.value("requestId", "") == id) out.push_back(r);
    return out;
}
// Application entries of the job for the request, by identity.
std::map<std::string, Json> jobs(const GatewaySim& sim, const std::string& job, const std::string& id) {
    const Json all = applications(sim);
    std::map<std::string, Json> out;
    for (const auto& [identity, app] : all.items())
        if (app.value("kind", "") == job && app.value("requestId", "") == id) out[identity] = app;
    return out;
}
// Every submit of the job for the request that reached the simulator, in order.
std::vector<Json> submits(const GatewaySim& sim, const std::string& job, const std::string& id) {
    std::vector<Json> out;
    for (const Json& r : sim.requests()) {
        if (r.value("action", Json()) != "submit") continue;
        const Json& sent_job = json::member(r["request"], "job");
        if (json::text_of(sent_job, "action") == job && json::text_of(sent_job, "requestId") == id) out.push_back(r);
    }
    return out;
}
// The same by identity: how many times each was sent.
std::map<std::string, int> sent(const GatewaySim& sim, const std::string& job, const std::string& id) {
    std::map<std::string, int> out;
    for (const Json& r : submits(sim, job, id)) ++out[json::text_of(r["request"], "operationId")];
    return out;
}

TEST(RefundDelivery, EachFaultEndsWithTheJobAppliedOnceUnderItsOneIdentity) {
    const struct {
        const char* what;
        Json fault;
        bool kill;  // SIGKILL while the till waits for the held reply, then the same till again
    } faults[] = {
        {"reply dropped after applying", {{"kind", "drop"}, {"action", "submit"}}, false},
        {"503 without applying", {{"kind", "status"}, {"status", 503}, {"action", "submit"}}, false},
        {"held past the till's wait, applied meanwhile",
         {{"kind", "timeout"}, {"seconds", 6}, {"apply", true}, {"action", "submit"}},
         false},
        {"held past the till's wait without applying",
         {{"kind", "timeout"}, {"seconds", 6}, {"apply", false}, {"action", "submit"}},
         false},
        {"till killed in the middle of the drain, job applied",
         {{"kind", "timeout"}, {"seconds", 8}, {"apply", true}, {"action", "submit"}},
         true},
        {"till killed in the middle of the drain, job not applied",
         {{"kind", "timeout"}, {"seconds", 8}, {"apply", false}, {"action", "submit"}},
         true},
    };
    // Each refund is 5,60 €, paid out with 1,60 € of it against paper coupons.
    const Json paper_part = split(560, 160);
    GatewaySim sim;
    SellingTill t(configured(sim), kShortReplyWait);
    t.start();
    int pupil = 0;
    for (const std::string job : {"process", "paid"}) {
        for (const auto& c : faults) {
            SCOPED_TRACE(job + ": " + c.what);
            const std::string id =
                bought_and_asked_back(t, "Синтетичен Ученик Номер " + std::to_string(++pupil), "", true, true);
            Json fault = c.fault;
            fault["job"] = job;
            if (job == "paid") {
                process(t, id);
                until(t, [&] { return balance(t.till(), id)["syncStatus"] == "synced"; }, "processing confirmed");
                sim.fault(fault);
                EXPECT_EQ(pay(t.till(), id, paper_part)["queued"], true);
            } else {
                sim.fault(fault);
                process(t, id);
            }
            const bool applies = c.fault.value("apply", c.fault["kind"] == "drop");
            if (c.kill) {
                if (applies)
                    wait_until([&] { return !jobs(sim, job, id).empty(); }, "the held job applied");
                else
                    wait_until([&] { return !submits(sim, job, id).empty(); }, "the job held");
                t.kill_and_restart();
            }
            if (job == "process")
                until(t, [&] { return balance(t.till(), id)["syncStatus"] == "synced"; }, "processing confirmed");
            else
                until(t, [&] { return paid(balance(t.till(), id)); }, "payout confirmed");

            // One identity at the gateway, the one the till's record keeps, applied once.
            Json record = stored_refund(t.till(), id);
            const std::string identity = json::text_of(record, job == "paid" ? "paymentOperationId" : "processOperationId");
            const auto applied = jobs(sim, job, id);
            ASSERT_EQ(applied.size(), 1u);
            EXPECT_EQ(applied.begin()->first, identity);
            EXPECT_EQ(applied.begin()->second["applied"], 1);
            EXPECT_TRUE(applied.begin()->second["problem"].is_null()) << applied.begin()->second;
            const auto identities = sent(sim, job, id);
            ASSERT_EQ(identities.size(), 1u);
            EXPECT_EQ(identities.begin()->first, identity);
            // The fault met the first try; one it kept from the ledger needed another.
            const auto tries = submits(sim, job, id);
            EXPECT_EQ(tries.front()["fault"], c.fault["kind"]);
            if (!applies) {
                EXPECT_GE(tries.size(), 2u);
            }
            EXPECT_EQ(record["previousAttempts"], Json::array());

            // One refund record in the shared ledger, and, for the payout, one receipt for it
            // and one payout at this till.
            Json shared = shared_records(sim, id);
            ASSERT_EQ(shared.size(), 1u);
            EXPECT_EQ(shared[0]["cents"], 560);
            Json b = balance(t.till(), id);
            EXPECT_EQ(b["syncStatus"], "synced");
            EXPECT_NE(b.value("paymentConflict", Json(false)), true) << b;
            if (job == "paid") {
                EXPECT_EQ(shared[0]["paymentReceipt"]["operationId"], identity);
                EXPECT_EQ(shared[0]["paymentReceipt"]["settlement"], paper_part);
                EXPECT_EQ(b["settlement"], paper_part);
                EXPECT_EQ(shared[0]["paidBy"], kOperator);
                EXPECT_EQ(b["paidAt"], shared[0]["paidAt"]);
                EXPECT_EQ(b["paymentPending"], false);
                EXPECT_EQ(events(t.till(), "refund-payment-requested", id), 1);
            } else {
                EXPECT_FALSE(shared[0].contains("paidAt")) << shared[0];
                EXPECT_TRUE(record["paymentOperationId"].is_null()) << record;
            }
        }
    }
}

TEST(RefundDelivery, TwoTillsPayingOneRefundLeaveOnePayoutAndAVisibleConflict) {
    GatewaySim sim;
    configured(sim);
    SellingTill a(sim), b(sim);
    a.start();
    b.start();
    const std::string id = bought_and_asked_back(a, "Синтетичен Борис Колев", "", true, false);
    process(a, id);
    until(a, [&] { return balance(a.till(), id)["syncStatus"] == "synced"; }, "processing confirmed");
    const std::string there = "google:" + id;  // the other till knows it from the shared ledger
    until(b, [&] { return balance(b.till(), there).is_object(); }, "the refund record at the other till");

    // Both hand the money out before either payout is decided.
    sim.control("POST", "outcome", Json{{"action", "paid"}, {"requestId", id}, {"state", "pending"}, {"times", 0}});
    EXPECT_EQ(pay(a.till(), id)["queued"], true);
    EXPECT_EQ(pay(b.till(), there)["queued"], true);
    wait_until([&] { return sent(sim, "paid", id).size() == 2; }, "both payouts sent");
    sim.control("DELETE", "outcomes");

    const auto settled = [](const Json& x) { return paid(x) || x.value("paymentConflict", Json(false)) == true; };
    until(a, [&] { return settled(balance(a.till(), id)); }, "the first till's payout settled");
    until(b, [&] { return settled(balance(b.till(), there)); }, "the second till's payout settled");
    a.refresh();
    until(a, [&] { return settled(balance(a.till(), id)); }, "the first till after the other's payout");

    Json mine = balance(a.till(), id), theirs = balance(b.till(), there);
    ASSERT_NE(paid(mine), paid(theirs)) << mine << theirs;
    Json& winner = paid(mine) ? mine : theirs;
    Json& loser = paid(mine) ? theirs : mine;
    EXPECT_EQ(loser["paymentConflict"], true) << loser;
    EXPECT_EQ(loser["paidAt"], "");
    const std::set<std::string> conflicts = {"Връщането вече е изплатено в Google под друга операция.",
                                             "Изплащането в Google е от друга или неустановена операция. Нужно е сверяване."};
    EXPECT_TRUE(conflicts.contains(json::text_of(loser, "paymentError"))) << loser;
    EXPECT_NE(winner["paymentOperationId"], loser["paymentOperationId"]);

    // One payout in the shared ledger: the winner's, applied once.
    Json shared = shared_records(sim, id);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0]["paymentReceipt"]["operationId"], winner["paymentOperationId"]);
    EXPECT_EQ(shared[0]["paidAt"], winner["paidAt"]);
    int payouts = 0;
    for (const auto& [identity, app] : jobs(sim, "paid", id)) payouts += app["applied"].get<int>();
    EXPECT_EQ(payouts, 1);
    // The two payouts came from two devices.
    std::set<std::string> devices;
    for (const Json& r : sim.requests())
        if (r.value("action", Json()) == "submit" && json::text_of(json::member(r["request"], "job"), "action") == "paid")
            devices.insert(json::text_of(json::member(r["request"]["job"], "expectedPayment"), "deviceId"));
    EXPECT_EQ(devices.size(), 2u);
    // Each till lists the refund once, its own record in place of the shared one.
    for (const SellingTill* t : {&a, &b}) {
        int listed = 0;
        for (const Json& x : balances(t->till())) listed += json::text_of(x, "requestId").ends_with(id);
        EXPECT_EQ(listed, 1);
    }

    // The loser's conflict holds through later cycles, and no further payout is sent.
    const auto before = sent(sim, "paid", id);
    for (SellingTill* t : {&a, &b}) {
        t->refresh();
        until(*t, [] { return true; }, "a quiet cycle");
    }
    EXPECT_EQ(balance(paid(mine) ? b.till() : a.till(), paid(mine) ? there : id)["paymentConflict"], true);
    EXPECT_EQ(sent(sim, "paid", id), before);

    // A till that already sees the other's payout refuses to record one of its own.
    const std::string next = bought_and_asked_back(a, "Синтетичен Вера Колева", "", true, false);
    process(a, next);
    until(a, [&] { return balance(a.till(), next)["syncStatus"] == "synced"; }, "the next refund processed");
    pay(a.till(), next);
    until(a, [&] { return paid(balance(a.till(), next)); }, "the next payout confirmed");
    until(b, [&] { return paid(balance(b.till(), "google:" + next)); }, "the other till sees it paid");
    EXPECT_EQ(pay(b.till(), "google:" + next), (Json{{"ok", true}, {"alreadyPaid", true}}));
    EXPECT_EQ(events(b.till(), "refund-payment-requested", "google:" + next), 0);
    EXPECT_EQ(sent(sim, "paid", next).size(), 1u);
    EXPECT_EQ(balance(b.till(), "google:" + next).value("paymentOperationId", Json()), Json());
}

TEST(RefundDelivery, APayoutTheReceiptDisagreesWithStaysAConflictUntilReviewed) {
    // The shared ledger applies the payout but confirms it otherwise (refunds of 5,60 €).
    const struct {
        const char* what;
        Json spoil;  // members of the applied outcome rule
        Json settlement;
        const char* message;
    } cases[] = {
        {"another amount in the receipt", {{"receipt", {{"cents", 1}}}}, nullptr,
         "Сумата на Google потвърждението се различава."},
        {"another split in the receipt", {{"receipt", {{"settlement", split(560, 100)}}}}, split(560, 200),
         "Прихващането в Google потвърждението се различава. Нужно е сверяване."},
        {"another amount in the record", {{"otherCents", 40}}, nullptr,
         "Финансовият план от Google се различава след местното изплащане."},
    };
    GatewaySim sim;
    SellingTill t(configured(sim));
    t.start();
    int pupil = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id =
            bought_and_asked_back(t, "Синтетичен Проверка Номер " + std::to_string(++pupil), "", true, true);
        process(t, id);
        until(t, [&] { return balance(t.till(), id)["syncStatus"] == "synced"; }, "processing confirmed");
        Json rule = c.spoil;
        rule.update(Json{{"action", "paid"}, {"requestId", id}, {"state", "applied"}});
        sim.control("POST", "outcome", rule);
        EXPECT_EQ(pay(t.till(), id, c.settlement)["queued"], true);
        until(t, [&] { return balance(t.till(), id).value("paymentConflict", Json(false)) == true; }, "the conflict");

        Json b = balance(t.till(), id);
        EXPECT_EQ(b["paymentError"], c.message);
        EXPECT_EQ(b["paidAt"], "");
        EXPECT_TRUE(b["paymentRemoteEvidence"].is_object()) << b;
        // Further cycles keep it and send nothing more.
        const auto identities = sent(sim, "paid", id);
        ASSERT_EQ(identities.size(), 1u);
        t.refresh();
        until(t, [] { return true; }, "one more cycle");
        t.refresh();
        until(t, [] { return true; }, "and another");
        EXPECT_EQ(balance(t.till(), id)["paymentConflict"], true);
        EXPECT_EQ(sent(sim, "paid", id), identities);

        // A review needs a note; with one the conflict closes for good.
        EXPECT_EQ(refusal(t.till(), "/api/refund-payment-review", Json{{"requestId", id}, {"note", " "}, {"operator", kOperator}}),
                  "Задай служител и бележка от проверката.");
        EXPECT_EQ(balance(t.till(), id)["paymentConflict"], true);
        const std::string note = "Парите са дадени; разликата е проверена с касовата книга.";
        const Json reviewed =
            ok_result(t.till(), "/api/refund-payment-review", Json{{"requestId", id}, {"note", note}, {"operator", kOperator}});
        EXPECT_EQ(reviewed["ok"], true) << reviewed;
        t.refresh();
        until(t, [] { return true; }, "a cycle after the review");
        b = balance(t.till(), id);
        EXPECT_EQ(b["paymentConflict"], false);
        EXPECT_EQ(b["paymentPending"], false);
        EXPECT_EQ(b["paymentReviewNote"], note);
        EXPECT_NE(json::text_of(b, "paymentReviewedAt"), "");
        EXPECT_EQ(refusal(t.till(), "/api/refund-payment-review", Json{{"requestId", id}, {"note", note}, {"operator", kOperator}}),
                  "Няма нерешено изплащане за проверка.");
        EXPECT_EQ(refusal(t.till(), "/api/google-paid", Json{{"requestId", id}, {"operator", kOperator}, {"settlement", c.settlement}}),
                  "Изплащането вече е отбелязано местно. Не изплащай повторно.");
        EXPECT_EQ(events(t.till(), "refund-payment-requested", id), 1);
        EXPECT_EQ(events(t.till(), "refund-payment-reviewed", id), 1);
        const auto paid_jobs = jobs(sim, "paid", id);
        ASSERT_EQ(paid_jobs.size(), 1u);
        EXPECT_EQ(paid_jobs.begin()->second["applied"], 1);
    }
}

TEST(RefundDelivery, TheBalancesAddUpToWhatWasRefundedCancelledAndPaidOut) {
    GatewaySim sim;
    SellingTill t(configured(sim));
    t.start();
    // What each refund is and what becomes of it; the cents are the sale's prices.
    struct Row {
        const char* pupil;
        const char* special;
        bool lunch, snack;
        std::int64_t cents;
        enum { Kept, Cancelled, Paid } end;
        std::int64_t paper;
        std::string id;
    } rows[] = {
        {"Синтетичен Сбор Обработен", "", true, false, 360, Row::Kept, 0, ""},
        {"Синтетичен Сбор Анулиран", "", false, true, 200, Row::Cancelled, 0, ""},
        {"Синтетичен Сбор Платен", "", true, true, 560, Row::Paid, 0, ""},
        {"Синтетичен Сбор Хартия", "КФ", false, true, 650, Row::Paid, 250, ""},
    };
    std::map<std::string, Json> plans;
    for (Row& r : rows) {
        r.id = bought_and_asked_back(t, r.pupil, r.special, r.lunch, r.snack);
        plans[r.id] = process(t, r.id);
        EXPECT_EQ(plans[r.id]["cents"], r.cents) << r.pupil;
    }
    until(t, [&] {
        for (const Row& r : rows)
            if (balance(t.till(), r.id)["syncStatus"] != "synced") return false;
        return true;
    }, "all processed");
    for (const Row& r : rows) {
        if (r.end == Row::Cancelled) {
            EXPECT_EQ(ok_result(t.till(), "/api/google-cancel",
                                Json{{"requestId", r.id}, {"reason", "Детето е на училище."}, {"operator", kOperator},
                                     {"plan", plans[r.id]}})["queued"],
                      true);
        }
        if (r.end == Row::Paid) pay(t.till(), r.id, r.paper ? split(r.cents, r.paper) : Json(nullptr));
    }
    until(t, [&] {
        for (const Row& r : rows) {
            const Json b = balance(t.till(), r.id);
            if (r.end == Row::Paid && !paid(b)) return false;
            if (r.end == Row::Cancelled && b.value("cancelled", Json(false)) != true) return false;
        }
        return true;
    }, "the payouts and the cancellation confirmed");

    // The test's own sums from the rows it made.
    std::int64_t refunded = 0, cancelled = 0, cash = 0, paper = 0, owed = 0;
    for (const Row& r : rows) {
        (r.end == Row::Cancelled ? cancelled : refunded) += r.cents;
        if (r.end == Row::Paid) cash += r.cents - r.paper, paper += r.paper;
        if (r.end == Row::Kept) owed += r.cents;
    }
    // The same sums from a list of balances or shared records.
    const auto sums = [](const Json& list) {
        std::int64_t refunded = 0, cancelled = 0, cash = 0, paper = 0, owed = 0;
        for (const Json& b : list) {
            const std::int64_t cents = b["cents"].get<std::int64_t>();
            if (b.value("cancelled", Json(false)) == true) {
                cancelled += cents;
                continue;
            }
            refunded += cents;
            if (!paid(b)) {
                owed += cents;
                continue;
            }
            const Json settlement = b.value("settlement", Json());
            const std::int64_t part = settlement.is_object() ? settlement["paperCents"].get<std::int64_t>() : 0;
            paper += part;
            cash += cents - part;
        }
        return std::vector<std::int64_t>{refunded, cancelled, cash, paper, owed};
    };
    const std::vector<std::int64_t> expected = {refunded, cancelled, cash, paper, owed};
    const Json listed = balances(t.till());
    ASSERT_EQ(listed.size(), std::size(rows)) << listed;
    EXPECT_EQ(sums(listed), expected);
    EXPECT_EQ(sums(sim.control("GET", "ledger")["records"]), expected);
    EXPECT_EQ(t.rpc("getReturnViewData", Json::array(), crypto::uuid4()).json()["result"]["refundBalances"], listed);
    for (const Row& r : rows) {
        if (r.paper) {
            EXPECT_EQ(balance(t.till(), r.id)["settlement"], split(r.cents, r.paper));
        }
    }

    // Today's cash hands out the cash parts paid at this till, and nothing else.
    const Json day = ok_result(t.till(), "/api/day-cash", Json::object());
    if (day["date"] != clock::format_date(clock::local_today())) {
        GTEST_SKIP() << "midnight passed during the test";
    }
    EXPECT_EQ(day["totals"]["refunds"], 2);
    EXPECT_EQ(day["totals"]["returned"], cash);
}

}  // namespace
}  // namespace mealtix::testing
