#pragma once
// The connection file google-connection.json beside the ledger: the one reader and the
// one writer. It lives outside the database so that no backup carries the gateway key.
#include <filesystem>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::connection_file {

inline constexpr const char* NAME = "google-connection.json";

// The file of the ledger's profile folder.
std::filesystem::path path_of(const Store& store);

// The configuration as stored (UTF-8 JSON, no further tests); an empty object when
// the file is absent.
Json credentials(const Store& store);

// Replaces the file atomically with the default writer's text, owner-only (0600).
void write_connection(const Store& store, const Json& config);

}  // namespace mealtix::connection_file
