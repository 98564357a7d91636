/*
 * Holds one table of the actions the gateway takes, and builds and checks messages by it. request
 * finds its action there, copies the members the row names, checks the job's kind and returns a
 * body still without the key; valid_reply tests the envelope of what comes back.
 */
#include "google/gateway_actions.hpp"

#include <algorithm>
#include <string>

#include "core/errors.hpp"

namespace mealtix::gateway {

const std::vector<Action>& catalogue() {
    // An empty third value means the job's kind is not checked. The table is built on first use
    // and not changed afterwards, so the pointers that find returns stay valid.
    static const std::vector<Action> actions = {
        {"list", {}, "", {}},
        {"submit", {"operationId", "job"}, "action", {"importReserve", "process", "cancel", "paid", "resolve", "reject"}},
        {"saleChange", {"job"}, "", {}},
        {"monthlyCancel", {"data", "saleIds"}, "", {}},
        {"monthlyStatus", {"data", "saleIds"}, "", {}},
        {"multiTill", {"job"}, "kind", {"retire", "refundRetire", "archive"}},
        {"parentOrders", {"job"}, "action", {"prepare", "complete", "abort", "list", "read", "status"}},
        {"reports", {"job", "device"}, "action", {"unlock", "report"}},
        {"commonTest", {"job"}, "", {}},
        {"readRecovery", {"job"}, "action", {"status", "resume"}},
        {"formRecovery", {"data"}, "", {}},
    };
    return actions;
}

const Action* find(std::string_view action) {
    for (const Action& a : catalogue())
        if (a.name == action) return &a;
    return nullptr;
}

Json request(std::string_view name, const Json& members) {
    const Action* action = find(name);
    if (!action) throw RuleError("Непознато действие на Google връзката.");
    if (!members.is_object()) throw InputError("Невалидна заявка към Google връзката.");
    Json body = Json::object();
    body["action"] = std::string(name);
    // Walks the row's members, not the caller's: extras are dropped silently, and a missing one is
    // refused by name.
    for (const std::string_view member : action->sent) {
        const std::string key(member);
        if (!members.contains(key)) throw InputError("Непълна заявка към Google връзката: " + key + ".");
        body[key] = members[key];
    }
    // Each row with a job_field also lists job among its sent members, so body["job"] exists here;
    // a new row must keep to that.
    if (!action->job_field.empty()) {
        const Json& kind = json::member(body["job"], std::string(action->job_field).c_str());
        const bool known = kind.is_string() && std::find(action->job_kinds.begin(), action->job_kinds.end(),
                                                         kind.get<std::string>()) != action->job_kinds.end();
        if (!known) throw InputError("Непознат вид задача за Google връзката.");
    }
    // The snapshot travels compressed on the API transport.
    if (name == "list") body["responseEncoding"] = "gzip-base64-v1";
    return body;
}

// The object test comes first because value throws on anything else. Its null default makes an
// absent version or protocol fail the comparison.
bool valid_reply(const Json& reply) {
    return reply.is_object() && json::is_true(reply, "ok") && reply.value("gatewayVersion", Json()) == kGatewayVersion &&
           reply.value("protocol", Json()) == kProtocol;
}

}  // namespace mealtix::gateway
