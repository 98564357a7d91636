#include "shell/restore_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mealtix::shell {
namespace {

// A refused restore names what blocks it in one fixed order, whoever contributes it.
TEST(RestoreChecks, BlockersComeInTheOrderOfTheRefusal) {
    std::vector<std::string> labels;
    for (const auto& blocker : restore_checks().blockers) labels.push_back(blocker.label);
    const std::vector<std::string> expected = {
        "местни покупки без потвърдено прехвърляне",
        "прехвърляния",
        "промени на Google покупки",
        "връщания",
        "решения по заявления",
        "месечни анулирания без потвърждение",
        "запазени последващи промени без потвърждение",  // sale follow-ups
        "запазени последващи промени без потвърждение",  // monthly follow-ups
        "неприключили родителски заявки",
        "необработени местни заявления",
        "неприключили операции на устройството",  // request archive operations
        "неприключили операции на устройството",  // transfer retirements
        "неприключили операции на устройството",  // refund attempt retirements
    };
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(restore_checks().archive.size(), 2u);  // staff notes, parent-order checkouts
}

}  // namespace
}  // namespace mealtix::shell
