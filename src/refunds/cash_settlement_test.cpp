/*
 * Checks the two settlement functions against whole Json values and exact refusal texts. Accepted
 * splits are compared member by member through split, so a missing or extra member fails as surely
 * as a wrong amount. Refusals go through refusal, which makes the message wording part of what is
 * tested.
 */
#include "refunds/cash_settlement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.hpp"
#include "testing/fixtures.hpp"

namespace mealtix {
namespace {

// Takes Json instead of integers so that a case can put text where a number belongs, and takes the
// cash part as given so that it can contradict the other two.
Json split(const Json& total, const Json& paper, const Json& cash) {
    return Json{{"version", 1}, {"totalCents", total}, {"paperCents", paper}, {"cashCents", cash}};
}

using test_support::refusal;

TEST(CashSettlement, ReadsTheSplitOfARefund) {
    EXPECT_EQ(cash_settlement::read(nullptr, 560), split(560, 0, 560));
    EXPECT_EQ(cash_settlement::read(split(560, 160, 400), 560), split(560, 160, 400));
    // Member order is not part of the value.
    EXPECT_EQ(cash_settlement::read(Json{{"cashCents", 400}, {"paperCents", 160}, {"totalCents", 560}, {"version", 1}},
                                    560),
              split(560, 160, 400));
    // 810 - 200 leaves 610 in cash.
    EXPECT_EQ(cash_settlement::make(810, 200), split(810, 200, 610));

    const struct {
        Json value;
        std::int64_t total;
        const char* message;
    } refused[] = {
        {split(560, 160, 560), 560, "Несъгласувано прихващане. Нужно е сверяване."},
        {split("560", 160, 400), 560, "Несъгласувано прихващане. Нужно е сверяване."},
        {split(560, "160", 400), 560, "Невалидна сума за прихващане."},
        {split(1000001, 0, 1000001), 1000001, "Невалидна сума за прихващане."},
        {nullptr, 1000001, "Невалидна сума за прихващане."},
        {Json::array(), 560, "Невалидно прихващане."},
    };
    // The first row fails on its sum alone: 560 - 160 is 400, not 560.
    for (const auto& c : refused)
        EXPECT_EQ(refusal([&] { cash_settlement::read(c.value, c.total); }), c.message) << c.value.dump();
    EXPECT_EQ(refusal([] { cash_settlement::make(560, 1000001); }), "Невалидна сума за прихващане.");
}

}  // namespace
}  // namespace mealtix
