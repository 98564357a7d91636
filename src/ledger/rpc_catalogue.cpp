/*
 * Merges the rows of all subsystems into one map keyed by method name, which find() then searches.
 * The two free functions check an identifier and let handlers read an argument without testing the
 * array first.
 */
#include "ledger/rpc_catalogue.hpp"

#include <stdexcept>

#include "core/text.hpp"

namespace mealtix {

namespace rpc {

Catalogue::Catalogue(std::vector<std::vector<Method>> contributions) {
    for (auto& rows : contributions)
        for (auto& row : rows) {
            std::string name = row.name;
            // name is a copy because row is moved from in this very call.
            if (!methods_.emplace(name, std::move(row)).second)
                throw std::logic_error("RPC method listed twice: " + name);
        }
}

const Method* Catalogue::find(std::string_view name) const {
    const auto found = methods_.find(name);
    return found == methods_.end() ? nullptr : &found->second;
}

}  // namespace rpc

bool valid_operation_id(std::string_view id, std::size_t min, std::size_t max) {
    return text::is_identifier(id, min, max);
}

const Json& arg(const Json& args, std::size_t i) {
    // Static, so the reference handed out stays valid after the return.
    static const Json none = nullptr;
    return args.is_array() && i < args.size() ? args[i] : none;
}

}  // namespace mealtix
