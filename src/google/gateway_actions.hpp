#pragma once
// The actions of the shared ledger's gateway: what each one is sent besides the key and
// the action name, and the envelope that every reply a caller sees must have.
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mealtix::gateway {

inline constexpr int kGatewayVersion = 1;
inline constexpr int kProtocol = 3;

struct Action {
    std::string_view name;
    std::vector<std::string_view> sent;  // members sent besides `key` and `action`
    std::string_view job_field;          // the member of `job` that names its kind, when fixed
    std::vector<std::string_view> job_kinds;
};

const std::vector<Action>& catalogue();
const Action* find(std::string_view action);

// The request body of an action: refuses an unknown action, a missing member, or a job
// of a kind the action does not take. The key is added by the transport.
Json request(std::string_view action, const Json& members);

// A reply is the gateway's only when ok is true, gatewayVersion 1 and protocol 3.
bool valid_reply(const Json& reply);

}  // namespace mealtix::gateway
