/*
 * Derives the connection file's path from the ledger's own path, so each ledger folder has its own
 * settings.
 */
#include "google/connection_file.hpp"

#include <system_error>

#include "core/files.hpp"
#include "ledger/store.hpp"

namespace mealtix::connection_file {

std::filesystem::path path_of(const Store& store) { return store.path.parent_path() / NAME; }

Json credentials(const Store& store) {
    const auto file = path_of(store);
    std::error_code ec;
    // With an error code, exists returns false when the look-up fails, so that also reads as
    // unconfigured.
    if (!std::filesystem::exists(file, ec)) return Json::object();
    return json::parse(files::read(file));
}

void write_connection(const Store& store, const Json& config) {
    files::atomic_replace(path_of(store), json::ascii(config), /*private_file=*/true);
}

}  // namespace mealtix::connection_file
