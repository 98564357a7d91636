#include "bridge/day_cash.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "ledger/store.hpp"

namespace mealtix::day_cash {

namespace {

// What a sale state is worth at the till: its total while active, nothing otherwise
// (before a new sale, after a cancellation). The difference of the two states of an
// event is the money that changed hands, as the staff member confirmed it.
std::string worth(const std::string& column) {
    return "CASE WHEN json_valid(" + column + ") AND json_extract(" + column + ", '$.status') = 'active' AND json_type(" +
           column + ", '$.total') = 'integer' THEN json_extract(" + column + ", '$.total') ELSE 0 END";
}

// Sales, changes and cancellations move cash; a CSV import books a purchase that
// was paid for elsewhere, and the other kinds move no money of a sale.
const std::string kDayEvents =
    "SELECT employee, kind, " + worth("before") + ", " + worth("after") +
    ", CASE WHEN json_valid(after) THEN json_extract(after, '$.monthlyId') END "
    "FROM events WHERE at >= ? AND at < ? AND kind IN ('sale', 'update', 'cancel', 'monthly-cancel')";

// A refund payout recorded here is cash handed over at this counter: its cash part,
// or the whole refund without a paper part. Whatever the shared ledger later says,
// the money has left the drawer.
const std::string kDayPayouts =
    "SELECT employee, CASE WHEN json_type(after, '$.paymentExpected.settlement.cashCents') = 'integer' "
    "THEN json_extract(after, '$.paymentExpected.settlement.cashCents') "
    "WHEN json_type(after, '$.paymentExpected.cents') = 'integer' THEN json_extract(after, '$.paymentExpected.cents') "
    "ELSE 0 END FROM events WHERE at >= ? AND at < ? AND kind = 'refund-payment-requested' AND json_valid(after)";

struct Tally {
    std::int64_t sales = 0, changes = 0, cancellations = 0, refunds = 0, taken = 0, returned = 0;
    // A monthly purchase books one sale per week; it is one sale at the counter.
    std::set<std::string> monthly;

    void add(const std::string& kind, std::int64_t delta, const std::string& monthly_id) {
        if (kind == "sale") {
            if (monthly_id.empty() || monthly.insert(monthly_id).second) ++sales;
        } else if (kind == "cancel") {
            ++cancellations;
        } else {
            ++changes;
        }
        if (delta > 0) taken += delta;
        else returned -= delta;
    }

    void add_payout(std::int64_t cash) {
        ++refunds;
        returned += cash;
    }

    Json json() const {
        return Json{{"sales", sales},       {"changes", changes},   {"cancellations", cancellations},
                    {"refunds", refunds},       {"taken", taken},       {"returned", returned}, {"net", taken - returned}};
    }
};

}  // namespace

const std::string& day_events_sql() { return kDayEvents; }

Json summary(Store& store, const std::string& date) {
    const auto day = clock::date(date);
    // Every stamp carries this computer's local date first, so one local day is the
    // range of texts from that date up to the next one, whatever the offset.
    auto q = store.db.prepare(kDayEvents);
    q.bind(1, clock::format_date(day));
    q.bind(2, clock::format_date(clock::add_days(day, 1)));

    Tally totals;
    std::map<std::string, Tally> staff;  // by name
    while (q.step()) {
        const std::string employee = q.text(0), kind = q.text(1);
        const std::int64_t delta = q.integer(3) - q.integer(2);
        const std::string monthly_id = q.is_null(4) ? std::string() : q.text(4);
        totals.add(kind, delta, monthly_id);
        staff[employee].add(kind, delta, monthly_id);
    }

    auto payouts = store.db.prepare(kDayPayouts);
    payouts.bind(1, clock::format_date(day));
    payouts.bind(2, clock::format_date(clock::add_days(day, 1)));
    while (payouts.step()) {
        totals.add_payout(payouts.integer(1));
        staff[payouts.text(0)].add_payout(payouts.integer(1));
    }

    Json people = Json::array();
    for (const auto& [name, tally] : staff) {
        Json row = Json{{"employee", name}};
        row.update(tally.json());
        people.push_back(std::move(row));
    }
    return Json{{"date", clock::format_date(day)}, {"totals", totals.json()}, {"staff", std::move(people)}};
}

Json day_cash(Store& store, const Json& body) {
    const Json date = body.is_object() ? body.value("date", Json()) : Json();
    if (date.is_null()) return summary(store, clock::format_date(clock::local_today(store.now)));
    if (!date.is_string()) throw RuleError("Невалидна дата");
    return summary(store, date.get<std::string>());
}

}  // namespace mealtix::day_cash
