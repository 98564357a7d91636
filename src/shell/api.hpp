#pragma once
// The loopback API: authorization, the setup gate, one ledger connection per
// request, the route table and the steps that follow a route (backup, wake-ups).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/workers.hpp"
#include "ledger/backups.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "platform/http_server.hpp"
#include "platform/platform_support.hpp"
#include "shell/runtime.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::shell {

inline constexpr std::uint64_t kMaxBody = 25000000;
inline constexpr const char* kBackupWarning =
    "Записът е успешен, но автоматичният архив не успя. Направете ръчен архив.";

class Api {
public:
    // The catalogue answers /api/rpc. Without services given, the post-route steps use
    // the profile's backups and the runtime's sync scheduler.
    Api(Runtime& runtime, std::shared_ptr<const rpc::Catalogue> catalogue);
    Api(Runtime& runtime, std::shared_ptr<const rpc::Catalogue> catalogue, Services services);
    std::optional<http::Reply> handle(http::Request& request);

    const std::vector<PostRoute>& routes() const { return routes_; }

private:
    // The Host header names this server exactly: 127.0.0.1 and its port.
    bool own_host(const std::string& host) const;
    bool authorized(const http::Request& request) const;
    std::optional<http::Reply> get(http::Request& request);
    http::Reply post(http::Request& request);
    http::Reply page() const;
    void after(const PostRoute& route, unsigned steps, Store& store, Json& warning);

    Runtime& runtime_;
    Services services_;
    std::vector<PostRoute> routes_;
};

// Reading request fields: a missing or mistyped field is an InputError naming it.
std::string text_field(const Json& body, const char* name, std::optional<std::string> fallback = {});
bool exactly_true(const Json& body, const char* name);

}  // namespace mealtix::shell
