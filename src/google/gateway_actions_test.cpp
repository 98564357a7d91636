/*
 * Checks both directions of the gateway's messages: what request puts into a body or refuses, and
 * which replies valid_reply accepts.
 */
#include "google/gateway_actions.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace mealtix::gateway {
namespace {

TEST(GatewayActions, RequestsCarryWhatEachActionIsSent) {
    EXPECT_EQ(json::storage(request("list", Json::object())), R"({"action": "list", "responseEncoding": "gzip-base64-v1"})");
    const Json job = {{"action", "importReserve"}, {"sale", Json::object()}};
    const Json submit = request("submit", Json{{"operationId", "mac_1"}, {"job", job}, {"extra", 1}});
    EXPECT_EQ(submit["operationId"], "mac_1");
    EXPECT_FALSE(submit.contains("extra")) << "only the action's own members are sent";

    // In turn: an unknown action, no operationId, a kind outside the list, a kind that is not
    // text, no device, and members that are not an object.
    const struct {
        const char* action;
        Json members;
    } refused[] = {
        {"deleteEverything", Json::object()},
        {"submit", Json{{"job", job}}},
        {"submit", Json{{"operationId", "x"}, {"job", Json{{"action", "drop"}}}}},
        {"multiTill", Json{{"job", Json{{"kind", 5}}}}},
        {"reports", Json{{"job", Json{{"action", "unlock"}}}}},
        {"list", Json::array()},
    };
    // All but the first row throw InputError, so this also relies on InputError being a kind of
    // RuleError.
    for (const auto& c : refused) EXPECT_THROW(request(c.action, c.members), RuleError) << c.action;
}

TEST(GatewayActions, OnlyTheGatewaysEnvelopeIsAReply) {
    EXPECT_TRUE(valid_reply(Json{{"ok", true}, {"gatewayVersion", 1}, {"protocol", 3}}));
    // Each reply spoils one thing: protocol 2, ok as 1, no gatewayVersion, and two values that are
    // not objects.
    for (const Json& reply : {Json{{"ok", true}, {"gatewayVersion", 1}, {"protocol", 2}},
                              Json{{"ok", 1}, {"gatewayVersion", 1}, {"protocol", 3}},
                              Json{{"ok", true}, {"protocol", 3}}, Json::array(), Json()})
        EXPECT_FALSE(valid_reply(reply)) << reply;
}

}  // namespace
}  // namespace mealtix::gateway
