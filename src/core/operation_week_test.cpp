/*
 * Checks week_of with one table of accepted values and their Mondays and one of refused values and
 * their exact messages.
 */
#include "core/operation_week.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

using operation_week::week_of;
using test_support::refusal;

// The third and fourth cases share a clock time but not an offset: 23:30Z is Monday in Sofia,
// while 23:30+02:00 is still Sunday there and belongs to the week before.
TEST(OperationWeek, MondayOfTheSofiaDay) {
    const struct {
        Json value;
        const char* week;
    } cases[] = {
        {1767225600000, "2025-12-29"},         // 2026-01-01 02:00 in Sofia, a Thursday
        {"2026-10-04", "2026-09-28"},          // a Sunday
        {"2026-01-04T23:30:00Z", "2026-01-05"},  // already Monday 01:30 in Sofia
        {"2026-01-04T23:30:00+02:00", "2025-12-29"},
        {"2026-07-05T21:30:00+00:00", "2026-07-06"},  // summer time: Monday 00:30
    };
    for (const auto& c : cases) EXPECT_EQ(week_of(c.value), c.week) << c.value;
}

// A JSON boolean is neither number nor text, so it reaches the last branch of week_of.
// -30199622400000 is finite but below the limit of -7.0e12 ms.
TEST(OperationWeek, RefusesWhatNamesNoInstant) {
    const struct {
        Json value;
        const char* message;
    } cases[] = {
        {nullptr, "Липсва дата на операция."},
        {"", "Липсва дата на операция."},
        {"2026-01-04T23:30:00", "Непроверена часова зона."},
        {"2026-02-30", "Невалидна дата"},
        {"вчера", "Невалидна дата"},
        {true, "Невалидна дата"},
        {1e300, "Невалидна дата"},
        {-30199622400000, "Невалидна дата"},
        {"1013-01-01T00:00:00Z", "Невалидна дата"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { week_of(c.value); }), c.message) << c.value;
}

}  // namespace
}  // namespace mealtix
