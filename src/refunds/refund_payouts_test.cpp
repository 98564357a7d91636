/*
 * Runs payouts against a real store in a temporary folder with a fixed clock. The helpers plan,
 * record and split build the input, and Ledger puts it either in the local queue or in the
 * snapshot of the shared ledger. The tests follow a payout from its first request through repeats,
 * confirmation, conflict and review, then cover groups of one pupil. Refusals are tested by
 * comparing the whole stored state before and after. The last test adds up the refund balances and
 * compares them with sums that SQL takes from the rows.
 */
#include "refunds/refund_payouts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "google/google_cache.hpp"
#include "ledger/store.hpp"
#include "refunds/payment_receipts.hpp"
#include "refunds/refund_queue.hpp"
#include "refunds/refund_requests.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using namespace std::chrono;

// The cash part is what remains, so the parts always add up: split(560, 160) leaves 400 in cash. A
// case that needs a wrong sum writes its own object.
Json split(std::int64_t total, std::int64_t paper) {
    return Json{{"version", 1}, {"totalCents", total}, {"paperCents", paper}, {"cashCents", total - paper}};
}

// A single coupon holds the full sum, so the total and the coupons agree for whatever amount a
// test picks.
Json plan(const std::string& request, std::int64_t cents, const std::string& student = "Иван Петров",
          const std::string& cls = "1А") {
    return Json{{"requestId", request},
                {"student", student},
                {"className", cls},
                {"coupons", Json::array({Json{{"saleId", "g-" + request}, {"date", "2026-03-02"}, {"type", "Обяд"},
                                              {"dayIndex", 0}, {"cents", cents}, {"origin", "google"}}})},
                {"cents", cents}};
}

// By default a refund that can be paid at once: processed, synced and unpaid. The members in extra
// are set last and replace the defaults.
Json record(const Json& p, const char* status = "synced", const Json& extra = Json::object()) {
    Json out = {{"requestId", p["requestId"]}, {"plan", p},      {"operator", "Мария"},
                {"createdAt", "2026-03-02T09:00:00+02:00"},      {"paidAt", ""},
                {"paidBy", ""},                {"syncStatus", status}, {"error", ""}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// The folder is declared before the store, so it exists when the database opens and is removed
// after the store is gone. The clock stands at 10:00 UTC on 4 March 2026, which lets tests compare
// stamps for equality.
struct Ledger {
    test_support::TempFolder dir;
    Store store{dir.path / "tixel.sqlite", [] { return clock::TimePoint{sys_days{2026y / March / 4} + 10h}; }};

    // Naming the employee writes one event of its own, which the event counts below include.
    Ledger() { store.settings(Json{{"employee", "Мария"}}); }
    // Replaces the snapshot as a whole. With settlement_version 0 a split is refused while
    // all-cash payouts still work.
    void shared(const Json& records, int settlement_version = 1) {
        google_cache::initialize(store);
        google_cache::replace_snapshot(store, Json{{"requests", Json::array()},
                                                   {"records", records},
                                                   {"settlementVersion", settlement_version},
                                                   {"refundPaymentVersion", 1},
                                                   {"lastSuccess", "2026-03-04T09:00:00+02:00"}});
    }
    void queue(const Json& r) { refund_queue::save(store, r); }
    // Reads the result without checking it, so the record must exist; tests for a missing one call
    // stored_record themselves.
    Json stored(const std::string& id) { return *refund_queue::stored_record(store, id); }
    // What a refusal must leave as it was.
    std::string ledger() {
        // Events and rows go into one text, so a stray log entry shows up as surely as a changed
        // record.
        std::string out = json::storage(store.events());
        for (const Json& r : refund_queue::refunds(store)) out += json::storage(r);
        return out;
    }
};

using test_support::refusal;

const Json kQueued = {{"ok", true}, {"queued", true}};
const Json kAlreadyPaid = {{"ok", true}, {"alreadyPaid", true}};

// Follows one payout through its repeats. The operator or the confirmation may change between the
// clicks, but the operation id and the number of events may not.
TEST(Payout, OneIntentWhateverTheClicks) {
    Ledger l;
    l.shared(Json::array());
    l.queue(record(plan("q-1", 560)));
    // The spaces around the name are there to be trimmed, as the next checks on paidBy and the
    // event show.
    EXPECT_EQ(refund_payouts::paid(l.store, "q-1", " Петя ", split(560, 160)), kQueued);
    const Json first = l.stored("q-1");
    EXPECT_EQ(first["paidBy"], "Петя");
    EXPECT_EQ(first["settlement"], split(560, 160));
    // The settings event came earlier, so finding the payout at index 0 relies on the newest event
    // coming first.
    const Json event = l.store.events()[0];
    EXPECT_EQ(event["kind"], "refund-payment-requested");
    EXPECT_EQ(event["target"], "q-1");
    EXPECT_EQ(event["employee"], "Петя");
    // No earlier state is logged: the text stored is a JSON null, not an empty string.
    EXPECT_EQ(json::parse(event["before"].get<std::string>()), nullptr);
    EXPECT_EQ(json::parse(event["after"].get<std::string>()),
              (Json{{"paymentOperationId", first["paymentOperationId"]}, {"paymentDevice", l.store.config()["device"]},
                    {"paymentRequestedAt", first["paymentRequestedAt"]}, {"paymentExpected", first["paymentExpected"]}}));
    // Counted after the first request, so that any event from the repeats would show at the end.
    const std::size_t events = l.store.events().size();

    // Before the shared ledger confirms it.
    EXPECT_EQ(refund_payouts::paid(l.store, "q-1", "Иван", split(560, 160)), kQueued);
    // The repeat came from Иван, yet the record must still name Петя: a repeat answers from the
    // stored intent and writes nothing.
    EXPECT_EQ(l.stored("q-1"), first);
    // Leaving out the split now would mean 560 in cash instead of 400, so this is no repeat but a
    // different payout.
    EXPECT_EQ(refusal([&] { refund_payouts::paid(l.store, "q-1", "Иван", nullptr); }),
              "Има запазено изплащане с различно прихващане. Не изплащай повторно.");

    // After: the snapshot's receipt names this payout.
    Json confirmed = first;
    Json google = plan("q-1", 560);
    google["paidAt"] = "2026-03-04T11:00:00+02:00";
    // The receipt repeats this till's operation id, sum and split, and so confirms this payout
    // rather than another one.
    google["paymentReceipt"] = {{"operationId", first["paymentOperationId"]}, {"cents", 560}, {"settlement", split(560, 160)}};
    ASSERT_TRUE(payment_receipts::reconcile(confirmed, google));
    // reconcile worked on a copy in memory; unless it is saved, paid would still see a pending
    // payout.
    l.queue(confirmed);
    EXPECT_EQ(refund_payouts::paid(l.store, "q-1", "Иван", split(560, 160)), kAlreadyPaid);
    EXPECT_EQ(l.stored("q-1")["paymentOperationId"], first["paymentOperationId"]);
    // Four calls to paid in all, three of them repeats or refusals, and still the one event from
    // the first.
    EXPECT_EQ(l.store.events().size(), events);
}

// Each case breaks one condition and names the message expected, which also pins the check that
// catches it. The stored state must come out unchanged.
TEST(Payout, RefusalsStoreNothing) {
    struct Case {
        const char* name;
        Json queued;  // null: none
        Json google;  // the shared ledger's records
        int settlement_version;
        std::string request;
        Json op;
        Json settlement;
        const char* message;
    };
    // Comes from the snapshot and not the queue, and is asked for with the prefix, so the refusal
    // must also work on a record built on the spot.
    Json unconfirmed = plan("r-2", 360);
    unconfirmed["paymentReceiptUnconfirmed"] = true;
    Json cancelled = plan("q-1", 560);
    cancelled["cancelled"] = true;
    // The first payout was all in cash and is in conflict. Its intent still counts as pending, so
    // asking for a split is refused as a different payout, before the check for a conflict is
    // reached.
    Json in_conflict = record(plan("q-1", 560));
    payment_receipts::intent(in_conflict, "Мария", nullptr, "dev", "2026-03-03T10:00:00+02:00");
    payment_receipts::conflict(in_conflict, "Сумата на Google потвърждението се различава.", nullptr);
    const Json none = Json::array();
    const std::vector<Case> cases = {
        {"no operator", record(plan("q-1", 560)), none, 1, "q-1", "  ", nullptr, "Задай служител."},
        {"unknown refund", nullptr, none, 1, "q-9", "Петя", nullptr, "Липсва обработено връщане в запазената база."},
        {"cancelled", record(cancelled), none, 1, "q-1", "Петя", nullptr,
         "Връщането е анулирано или чака анулиране. Не отбелязвай изплащане."},
        {"cancellation pending", record(plan("q-1", 560), "synced", {{"cancellationPending", true}}), none, 1, "q-1",
         "Петя", nullptr, "Връщането е анулирано или чака анулиране. Не отбелязвай изплащане."},
        {"receipt being verified", nullptr, Json::array({unconfirmed}), 1, "google:r-2", "Петя", nullptr,
         "Изплащането в Google чака сверяване на запазената разписка. Не изплащай повторно."},
        {"split without its version", record(plan("q-1", 560)), none, 0, "q-1", "Петя", split(560, 160),
         "Прихващането изисква съвместим TEST API. Не предавай пари."},
        {"split that does not add up", record(plan("q-1", 560)), none, 1, "q-1", "Петя",
         Json{{"version", 1}, {"totalCents", 560}, {"paperCents", 160}, {"cashCents", 560}},
         "Несъгласувано прихващане. Нужно е сверяване."},
        {"split of another total", record(plan("q-1", 560)), none, 1, "q-1", "Петя", split(500, 100),
         "Несъгласувано прихващане. Нужно е сверяване."},
        {"split of more than the limit", record(plan("q-1", 1000001)), none, 1, "q-1", "Петя", split(1000001, 1),
         "Невалидна сума за прихващане."},
        {"not yet synced", record(plan("q-1", 560), "pending"), none, 1, "q-1", "Петя", nullptr,
         "Изплащането изисква вече потвърдено обработване на заявлението."},
        {"processing refused", record(plan("q-1", 560), "conflict"), none, 1, "q-1", "Петя", nullptr,
         "Изплащането изисква вече потвърдено обработване на заявлението."},
        {"another split than the one in conflict", in_conflict, none, 1, "q-1", "Петя", split(560, 160),
         "Има запазено изплащане с различно прихващане. Не изплащай повторно."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ledger for each case, so no case can lean on what another one stored.
        Ledger l;
        l.shared(c.google, c.settlement_version);
        // Null means that this till has no record, which leaves the snapshot as the only source.
        if (!c.queued.is_null()) l.queue(c.queued);
        const std::string before = l.ledger();
        EXPECT_EQ(refusal([&] { refund_payouts::paid(l.store, c.request, c.op, c.settlement); }), c.message);
        // Catches a record built from the shared ledger and then saved in spite of the refusal,
        // not just a changed one.
        EXPECT_EQ(l.ledger(), before);
    }
}

// Takes a payout into conflict and then through a review. Before the review a repeat is answered
// as queued; after it the same request is refused, and at neither point does a second intent
// appear.
TEST(Payout, AfterAReviewNoNewPayout) {
    Ledger l;
    l.shared(Json::array());
    l.queue(record(plan("q-1", 560)));
    refund_payouts::paid(l.store, "q-1", "Петя", nullptr);
    Json r = l.stored("q-1");
    Json google = plan("q-1", 560);
    google["paidAt"] = "2026-03-04T11:00:00+02:00";
    // The sum is right but the operation id belongs to another till, which is enough to put this
    // payout in conflict.
    google["paymentReceipt"] = {{"operationId", "mac_of_another_till"}, {"cents", 560}};
    ASSERT_TRUE(payment_receipts::reconcile(r, google));
    l.queue(r);
    // paid tests the pending mark before the conflict, so it answers as for any repeat.
    EXPECT_EQ(refund_payouts::paid(l.store, "q-1", "Петя", nullptr), kQueued) << "in conflict, the intent stays the only one";
    EXPECT_EQ(l.stored("q-1"), r);
    payment_receipts::review(l.store, "q-1", "Изплатено от другата каса.", "Петя");
    const std::string before = l.ledger();
    // The payout is no longer pending, so paid gets past its early answers and stops at the last
    // check, the one for a payout already marked here.
    EXPECT_EQ(refusal([&] { refund_payouts::paid(l.store, "q-1", "Петя", nullptr); }),
              "Изплащането вече е отбелязано местно. Не изплащай повторно.");
    EXPECT_EQ(l.ledger(), before);
}

// A refund this till holds no record of, confirmed by the shared ledger.
TEST(Payout, FromTheSharedRecordUnderEitherName) {
    // r-1 is processed but unpaid, r-2 is already paid at another till. Neither has a queue record
    // here, so paid must build one from the snapshot for both.
    Ledger l;
    Json processed = plan("r-1", 360);
    processed["operator"] = "Петя";
    Json elsewhere = plan("r-2", 450);
    elsewhere["paidAt"] = "2026-03-03T12:00:00+02:00";
    elsewhere["paidBy"] = "Иван";
    l.shared(Json::array({processed, elsewhere}));
    EXPECT_EQ(refund_payouts::paid(l.store, "google:r-1", "Мария", nullptr), kQueued);
    // Stored under the id as it was asked for, prefix included, while the plan inside keeps the
    // bare "r-1".
    const Json made = l.stored("google:r-1");
    EXPECT_EQ(made["plan"], processed);
    // Петя processed the refund and Мария pays it out; the record's operator must stay the first
    // of them.
    EXPECT_EQ(made["operator"], "Петя");
    // The shared record has no createdAt, so the time of the payout stands in. The fixed clock
    // makes the comparison exact.
    EXPECT_EQ(made["createdAt"], l.store.stamp());
    EXPECT_EQ(made["syncStatus"], "synced");
    EXPECT_TRUE(made["paymentPending"]);
    // The same refund named without its prefix is the same payout, not a second one.
    EXPECT_EQ(refund_payouts::paid(l.store, "r-1", "Мария", nullptr), kQueued);
    // A row under the bare id would be a second payout for the same refund, so its absence matters
    // as much as the answer above.
    EXPECT_FALSE(refund_queue::stored_record(l.store, "r-1"));
    EXPECT_EQ(l.stored("google:r-1"), made);

    EXPECT_EQ(refund_payouts::paid(l.store, "google:r-2", "Мария", nullptr), kAlreadyPaid);
    EXPECT_FALSE(refund_queue::stored_record(l.store, "google:r-2")) << "nothing new is stored";
}

// One refund is in the local queue and one only in the snapshot, and the pupil is written
// differently in each place. The group must still be taken as one pupil and leave a separate
// intent for each refund.
TEST(PayoutGroup, OnePupilTogether) {
    Ledger l;
    // The class is a lone "А" here and "1А" in the item below; pupil_key gives both the same key.
    l.shared(Json::array({plan("r-1", 360, "Иван Петров", "А")}));
    l.queue(record(plan("q-1", 560)));
    // The first item has a leading space, small letters and a gap in the class, and still means
    // the same pupil. It carries a split, the second none, so each item keeps its own way of
    // paying.
    const Json items = Json::array({
        Json{{"requestId", "q-1"}, {"cents", 560}, {"student", " иван петров"}, {"className", "1 а"},
             {"settlement", split(560, 160)}},
        Json{{"requestId", "google:r-1"}, {"cents", 360}, {"student", "Иван Петров"}, {"className", "1А"}},
    });
    const Json out = refund_payouts::paid_group(l.store, items, "Петя");
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["queued"], true);
    EXPECT_EQ(out["operator"], "Петя");
    EXPECT_EQ(out["recordedAt"], l.store.stamp());
    // Asserted first, because the loop below would check nothing if the list were empty.
    ASSERT_EQ(out["records"].size(), 2u);
    for (const Json& balance : out["records"]) {
        const Json stored = l.stored(balance["requestId"]);
        // What the group returns must equal the view of the row as stored, so the caller sees the
        // state after the payout.
        EXPECT_EQ(balance, payment_receipts::view(stored));
        EXPECT_TRUE(stored["paymentPending"]);
        EXPECT_EQ(stored["paidBy"], "Петя");
    }
    EXPECT_EQ(l.stored("q-1")["settlement"], split(560, 160));
    // Each refund is confirmed on its own, which needs an operation id of its own.
    EXPECT_NE(l.stored("q-1")["paymentOperationId"], l.stored("google:r-1")["paymentOperationId"]);
    EXPECT_EQ(l.store.events().size(), 3u) << "settings and one request per item";
}

// Each group contains at least one fault, and the ledger must be the same afterwards, even where a
// good item stands first.
TEST(PayoutGroup, AnyRefusalRefusesTheWholeGroup) {
    const auto item = [](const char* id, std::int64_t cents, const char* student = "Иван Петров",
                         const char* cls = "1А") {
        return Json{{"requestId", id}, {"cents", cents}, {"student", student}, {"className", cls}};
    };
    const char* const kChanged = "Сумите са променени. Обнови отчета преди изплащане.";
    Json many = Json::array();
    // All 101 items repeat one id, so the expected message also shows that the size is checked
    // before the repeats.
    for (int i = 0; i < 101; ++i) many.push_back(item("q-1", 560));
    // In "pupil of another plan" both items name Иван Петров, but the stored plan of q-2 is for
    // Мария Иванова, so it fails against its plan. In "two pupils" each item fits its own plan and
    // only the comparison between the items fails.
    const struct {
        const char* name;
        Json items;
        const char* message;
    } cases[] = {
        {"two pupils", Json::array({item("q-1", 560), item("q-2", 360, "Мария Иванова", "2Б")}),
         "Заявленията трябва да са за един ученик и клас."},
        {"changed cents", Json::array({item("q-1", 560), item("google:r-1", 350)}), kChanged},
        {"pupil of another plan", Json::array({item("q-1", 560), item("q-2", 360)}), kChanged},
        {"cancelled", Json::array({item("q-1", 560), item("q-3", 200)}), kChanged},
        {"unknown", Json::array({item("q-1", 560), item("q-9", 200)}), kChanged},
        {"prefix repeat", Json::array({item("google:r-1", 360), item("r-1", 360)}), "Повторено заявление."},
        {"second item unpayable", Json::array({item("q-1", 560), item("q-4", 200)}),
         "Изплащането изисква вече потвърдено обработване на заявлението."},
        {"empty", Json::array(), "Невалидна група."},
        {"too many", many, "Невалидна група."},
        {"not a list", Json::object(), "Невалидна група."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        l.shared(Json::array({plan("r-1", 360)}));
        l.queue(record(plan("q-1", 560)));
        l.queue(record(plan("q-2", 360, "Мария Иванова", "2Б")));
        // Differs from a good refund by this flag alone, since sum and pupil in the item match the
        // plan.
        Json cancelled = plan("q-3", 200);
        cancelled["cancelled"] = true;
        l.queue(record(cancelled));
        // The first pass of the group looks at plans and not at syncStatus, so this one passes it
        // and is refused by paid. By then the intent for q-1 has been written, and the unchanged
        // ledger shows that it was rolled back.
        l.queue(record(plan("q-4", 200), "pending"));
        const std::string before = l.ledger();
        EXPECT_EQ(refusal([&] { refund_payouts::paid_group(l.store, c.items, "Петя"); }), c.message);
        EXPECT_EQ(l.ledger(), before);
    }
}

// The balances over a mix of refunds against sums taken from the stored rows themselves.
TEST(RefundBalances, AddUpToTheStoredRows) {
    // Mixes refunds that are owed, paid in cash, paid partly on paper, cancelled, retired and paid
    // elsewhere. Two independent ways of adding them up must agree, and both must equal the sums
    // worked out by hand.
    Ledger l;
    Json paid_elsewhere = plan("r-5", 450);
    paid_elsewhere["paidAt"] = "2026-03-03T12:00:00+02:00";
    // The same refund is in the queue as well; counted twice, it would add 560 to what is owed.
    Json shared_of_q1 = plan("q-1", 560);
    l.shared(Json::array({shared_of_q1, paid_elsewhere, plan("r-6", 200)}));
    l.queue(record(plan("q-1", 560)));                         // processed, unpaid
    l.queue(record(plan("q-2", 360)));                         // paid in cash
    l.queue(record(plan("q-3", 810)));                         // paid with a paper part
    Json cancelled = plan("q-4", 720);
    cancelled["cancelled"] = true;
    l.queue(record(cancelled));                                 // cancelled
    // Its 999 appears in no expected sum, so a retired record that slipped in would be noticed.
    l.queue(record(plan("q-5", 999), "local", {{"processClosedAt", "2026-03-03T10:00:00+02:00"}}));  // retired
    l.queue(record(plan("q-6", 300), "pending"));               // still being delivered
    refund_payouts::paid(l.store, "q-2", "Петя", nullptr);
    // Of the 810, 600 is paid in cash and 210 on paper.
    refund_payouts::paid(l.store, "q-3", "Петя", split(810, 210));

    // Given null in place of a snapshot, the call still has to bring in the shared records, as the
    // final count requires.
    const Json balances = refund_requests::refund_balances(l.store, nullptr);
    std::int64_t owed = 0, cash = 0, paper = 0;
    std::size_t count = 0;
    for (const Json& b : balances) {
        ++count;
        // Comes after the count: a cancelled refund is still a balance, but adds to none of the
        // sums.
        if (json::is_true(b, "cancelled")) continue;
        const std::int64_t cents = b["cents"];
        // A refund stops being owed with either mark. r-5 has just paidAt from the other till, q-2
        // and q-3 just the local one.
        if (json::text_of(b, "paidAt").empty() && json::text_of(b, "paidLocallyAt").empty()) {
            owed += cents;
        } else if (b.contains("settlement")) {
            cash += b["settlement"]["cashCents"].get<std::int64_t>();
            paper += b["settlement"]["paperCents"].get<std::int64_t>();
        } else {
            // Without a settlement the whole sum was paid in cash.
            cash += cents;
        }
    }
    const auto sum = [&](const char* sql) {
        auto q = l.store.db.prepare(sql);
        return q.step() ? q.integer(0) : -1;
    };
    // Most plans have no cancelled member, and a NULL compared with 0 would drop their rows;
    // coalesce turns it into 0 first. The space at the end lets a further condition follow.
    const char* const kOpen = " FROM reserve_refunds WHERE json_extract(body, '$.processClosedAt') IS NULL "
                              "AND coalesce(json_extract(body, '$.plan.cancelled'), 0) = 0 ";
    // r-6 is owed and r-5 was paid at another till; q-1's shared copy counts once, as q-1.
    const std::int64_t owed_rows =
        sum((std::string("SELECT total(json_extract(body, '$.plan.cents'))") + kOpen +
             "AND coalesce(json_extract(body, '$.paidLocallyAt'), '') = ''").c_str()) + 200;
    // Takes the cash part where there is a split and the plan's sum otherwise: 600 for q-3 and 360
    // for q-2. The 450 of r-5 is added by hand, as it has no row in this table.
    const std::int64_t cash_rows =
        sum((std::string("SELECT total(coalesce(json_extract(body, '$.settlement.cashCents'), "
                         "json_extract(body, '$.plan.cents')))") + kOpen +
             "AND coalesce(json_extract(body, '$.paidLocallyAt'), '') <> ''").c_str()) + 450;
    EXPECT_EQ(owed, owed_rows);
    // q-1, q-6 and r-6. q-6 is owed although its processing is still under way.
    EXPECT_EQ(owed, 560 + 300 + 200);
    EXPECT_EQ(cash, cash_rows);
    EXPECT_EQ(cash, 360 + 600 + 450);
    EXPECT_EQ(paper, 210);
    // Open are q-1, q-2, q-3, q-4 and q-6; the retired q-5 is left out. With r-5 and r-6 that
    // makes seven.
    EXPECT_EQ(count, 5u + 2u) << "five open records and the two shared records without one";
}

}  // namespace
}  // namespace mealtix
