#include "bridge/history_dates.hpp"

#include <gtest/gtest.h>

namespace mealtix {
namespace {

namespace hd = history_dates;

TEST(HistoryDates, KnownDate) {
    const struct {
        Json value;
        const char* expected;
    } cases[] = {
        {0, ""},
        {true, ""},
        {false, ""},
        {-1797495931000, ""},
        {nullptr, ""},
        {Json::array({"17.12.2026 10:25"}), ""},
        {"   ", ""},
        {"2026-12-17", ""},                    // a date without time
        {"2026-12-17T10:25:00", ""},           // a time without offset
        {"17.12.2026", ""},
        {"32.12.2026 10:25", ""},
        {"17.12.2026 24:00", ""},
        {"17.12.2026 10:25 ч.", ""},
        {"17.12.2026 10:25", "2026-12-17T10:25:00+02:00"},
        {" 17.12.2026 10:25:31\n", "2026-12-17T10:25:31+02:00"},
        {"1.07.2026 8:05", "2026-07-01T08:05:00+03:00"},
        // The spring's missing hour keeps its wall time with the winter offset; the
        // autumn's repeated hour is the earlier, summer one.
        {"29.03.2026 03:30", "2026-03-29T03:30:00+02:00"},
        {"25.10.2026 03:30", "2026-10-25T03:30:00+03:00"},
        {"31.12.9999 23:59", "9999-12-31T23:59:00+02:00"},
        // An ISO text with an offset is kept as written, only trimmed.
        {"  2026-12-17T08:25:31Z ", "2026-12-17T08:25:31Z"},
        {"2026-12-17 10:25:31.5+0200", "2026-12-17 10:25:31.5+0200"},
        {1797495931000, "2026-12-17T08:25:31+00:00"},
        {1797495931000.25, "2026-12-17T08:25:31.000250+00:00"},
        {1, "1970-01-01T00:00:00.001000+00:00"},
        {253402300799999, "9999-12-31T23:59:59.999000+00:00"},
        {253402300800000, ""},
        {1e300, ""},
        {std::uint64_t{18446744073709551615u}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hd::known_date(c.value), c.expected) << json::storage(c.value);
}

TEST(HistoryDates, CancellationDateRules) {
    const Json google_row = Json::array({"G-7", "", "", "", "", "", "", "", "", "", "", "", "ОТМЕНЕНА",
                                         "17.12.2026 12:40", "", ""});
    Json short_row = google_row;
    short_row.erase(15);
    Json copy = {{"id", "google-sale:G-7"},       {"status", "cancelled"}, {"source", "google-snapshot"},
                 {"googleRevision", json::storage(google_row)}};
    const Json event = {{"at", "2026-12-17T10:00:00+02:00"}, {"employee", "Петя"}};
    const Json two_cancels = Json::array({
        {{"action", "cancel"}, {"at", 1797501600000}},                  // 10:00Z
        {{"action", "update"}, {"at", 1797550200000}},                  // later, but not a cancellation
        {{"action", "update"}, {"kind", "monthly-cancel"}, {"at", "2026-12-17T11:30:00+02:00"}},  // 09:30Z
        {{"action", "cancel"}, {"at", "unreadable"}},
        "not an entry",
    });

    // 1. The local cancel event, before anything the sale itself says.
    Json local = {{"id", "s-1"}, {"status", "cancelled"}, {"cancelledAt", "2026-12-18T09:00:00+02:00"},
                  {"changeHistory", two_cancels}};
    EXPECT_EQ(hd::cancellation_date(local, event, two_cancels), "2026-12-17T10:00:00+02:00");
    // 2. An unreadable event time gives way to the sale's cancelledAt.
    EXPECT_EQ(hd::cancellation_date(local, Json{{"at", "2026-12-17T10:00:00"}}, nullptr), "2026-12-18T09:00:00+02:00");
    local["cancelledAt"] = "18.12.2026 09:00";
    EXPECT_EQ(hd::cancellation_date(local, nullptr, nullptr), "2026-12-18T09:00:00+02:00");
    // 3. The latest cancel entry by instant (10:00Z is after 11:30+02:00), from the given
    // history, else from the sale's own.
    local.erase("cancelledAt");
    EXPECT_EQ(hd::cancellation_date(local, nullptr, two_cancels), "2026-12-17T10:00:00+00:00");
    EXPECT_EQ(hd::cancellation_date(local, nullptr, "not a list"), "2026-12-17T10:00:00+00:00");
    EXPECT_EQ(hd::cancellation_date(local, nullptr, Json::array({two_cancels[2]})), "2026-12-17T11:30:00+02:00");
    EXPECT_EQ(hd::cancellation_date(local, nullptr, Json::array()), "");

    // 4. A Google copy without other evidence: its 16-entry sheet row.
    EXPECT_EQ(hd::cancellation_date(copy, nullptr, nullptr), "2026-12-17T12:40:00+02:00");
    Json remote = copy;
    remote["id"] = "local-id";
    remote["remoteId"] = "G-7";
    remote.erase("source");
    remote["transferred"] = true;
    EXPECT_EQ(hd::cancellation_date(remote, nullptr, nullptr), "2026-12-17T12:40:00+02:00");

    Json other = copy;
    other["googleRevision"] = json::storage(short_row);  // a 15-entry row
    EXPECT_EQ(hd::cancellation_date(other, nullptr, nullptr), "");
    other["googleRevision"] = "[\"G-7\", ";
    EXPECT_EQ(hd::cancellation_date(other, nullptr, nullptr), "");
    Json active_row = google_row;
    active_row[12] = "OK";
    other["googleRevision"] = json::storage(active_row);
    EXPECT_EQ(hd::cancellation_date(other, nullptr, nullptr), "");
    Json foreign = google_row;
    foreign[0] = "G-8";
    other["googleRevision"] = json::storage(foreign);
    EXPECT_EQ(hd::cancellation_date(other, nullptr, nullptr), "");
    // 5. A local sale never takes a date from a sheet row.
    Json plain = copy;
    plain.erase("source");
    EXPECT_EQ(hd::cancellation_date(plain, nullptr, nullptr), "");
    EXPECT_EQ(hd::cancellation_date(nullptr, nullptr, nullptr), "");
}

TEST(HistoryDates, HistoryDateInSofia) {
    const struct {
        Json entry;
        const char* expected;
    } cases[] = {
        {{{"submittedAtMs", 1797550200000}}, "2026-12-18"},  // 23:30 UTC is the next Sofia day
        {{{"createdAtMs", 1782941400000}}, "2026-07-02"},    // 21:30 UTC in summer
        {{{"createdAtMs", true}, {"submittedAtMs", 1797550200000}, {"createdAt", "2026-01-01"}}, "2026-12-18"},
        {{{"createdAtMs", 1e300}, {"submittedAtMs", 1797495931000}}, "2026-12-17"},
        {{{"createdAtMs", "1797550200000"}, {"createdAt", "2026-12-17T23:30:00Z"}}, "2026-12-18"},
        {{{"createdAt", "2026-12-17T23:30:00"}}, "2026-12-17"},  // naive: its own date
        {{{"createdAt", " 2026-12-18T01:00:00+05:00"}}, "2026-12-17"},
        {{{"createdAt", "  "}, {"submittedAt", "18.12.2026 10:00:00"}}, "2026-12-18"},
        {{{"submittedAt", "18.12.2026"}}, "2026-12-18"},
        {{{"createdAt", "вчера"}, {"submittedAt", "18.12.2026"}}, ""},
        {{{"createdAt", "31.02.2026 10:00"}}, ""},
        {Json::object(), ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hd::history_date(c.entry), c.expected) << json::storage(c.entry);
}

}  // namespace
}  // namespace mealtix
