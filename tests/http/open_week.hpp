#pragma once
// A started till with next week chosen for selling, and the calls the page makes on it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "till.hpp"

namespace mealtix::testing {

class OpenWeek : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(till.start(), std::nullopt);
        // Next week: its days are never late.
        monday = clock::add_days(clock::monday_of(clock::sofia_today()), 7);
        week = clock::format_date(monday);
        const Json chosen = rpc("setPurchaseWeek", Json::array({week}), "week-select-1");
        ASSERT_EQ(chosen["weekStart"], week) << chosen;
    }

    Response call(const std::string& method, const Json& args, const std::string& operation_id = "",
                  const std::string& op = "Мария") {
        return till.post("/api/rpc", Json{{"method", method}, {"args", args}, {"operatorName", op},
                                          {"operationId", operation_id}});
    }
    // The result of a call that must succeed.
    Json rpc(const std::string& method, const Json& args, const std::string& operation_id = "") {
        const Response r = call(method, args, operation_id);
        EXPECT_EQ(r.status, 200) << method << ": " << r.body;
        const Json body = r.json();
        return body.contains("result") ? body["result"] : body;
    }
    // The message of a call that must be refused.
    std::string error(const Response& r) {
        EXPECT_EQ(r.status, 400) << r.body;
        return r.json().value("error", "");
    }
    // A sale form of this week at the seeded prices.
    Json form(const std::string& name, const std::string& cls, const Json& days) const {
        return Json{{"saleId", crypto::uuid4()},
                    {"weekStart", week},
                    {"prices", Json{{"lunchPrice", 3.6}, {"snackPrice", 2.0}, {"specialPrice", 4.5}}},
                    {"name", name},
                    {"classLetter", cls},
                    {"days", days},
                    {"operatorName", "Мария"}};
    }
    // The form's five days from the first ones given (special, lunch, snack); the rest empty.
    static Json days(std::initializer_list<std::tuple<const char*, bool, bool>> list) {
        Json out = Json::array();
        for (const auto& [special, lunch, snack] : list)
            out.push_back(Json{{"special", special}, {"lunch", lunch}, {"snack", snack}});
        while (out.size() < 5) out.push_back(Json{{"special", ""}, {"lunch", false}, {"snack", false}});
        return out;
    }
    std::string day(int i) const { return clock::format_date(clock::add_days(monday, i)); }

    Till till;
    std::chrono::year_month_day monday;
    std::string week;
};

}  // namespace mealtix::testing
