#include "refunds/return_badge.hpp"

#include <gtest/gtest.h>

namespace mealtix {
namespace {

Json row(const char* id, const Json& extra = Json::object()) {
    Json out = {{"requestId", id}, {"status", "ВАЛИДНО"}, {"processed", false}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

TEST(ReturnBadge, CountsOpenValidRequestsOnce) {
    const Json rows = Json::array({
        row("r-1"),
        row("google:r-1"),                                   // the same request from Google
        row("google:r-2", {{"status", "  валидно "}}),      // trimmed, in upper case
        row("r-3", {{"processed", true}}),
        row("r-4", {{"rejected", true}}),
        row("r-5", {{"cancelled", true}}),
        row("r-6", {{"archive", {{"archived", true}, {"revision", 2}}}}),
        row("r-7", {{"archive", {{"archived", false}, {"revision", 3}}}}),
        row("r-8", {{"status", "НЕВАЛИДНО"}}),
        row(""),
        Json{{"status", "ВАЛИДНО"}},
        Json("not a row"),
    });
    EXPECT_EQ(return_badge::projection(rows, true), Json({{"available", true}, {"count", 3}}));
    EXPECT_EQ(return_badge::projection(Json::array(), true), Json({{"available", true}, {"count", 0}}));

    // Nothing to show before the first snapshot, nor over rows that are not a list.
    EXPECT_EQ(return_badge::projection(rows, false), Json({{"available", false}}));
    EXPECT_EQ(return_badge::projection(Json::object(), true), Json({{"available", false}}));
}

}  // namespace
}  // namespace mealtix
