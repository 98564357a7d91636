// The JSON body reader, and every written form of a value it accepts reading back to
// the same value.
#include "core/errors.hpp"
#include "core/json.hpp"
#include "support.hpp"

using namespace mealtix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = json::parse(fuzz::bytes_of(data, size));
    } catch (const InputError&) {
        return 0;
    }
    const std::string stored = json::storage(value);
    const std::string canonical = json::sorted(value);
    struct Form {
        const char* name;
        std::string (*write)(const Json&);
        bool keeps_order;
    };
    static constexpr Form forms[] = {
        {"storage", json::storage, true},      {"sorted", json::sorted, false},
        {"sorted_ascii", json::sorted_ascii, false}, {"ascii", json::ascii, true},
        {"compact_sorted", json::compact_sorted, false}, {"compact", json::compact, true},
    };
    for (const auto& form : forms) {
        const std::string text = form.write(value);
        Json back;
        try {
            back = json::parse(text);
        } catch (const InputError&) {
            fuzz::broken(form.name);
        }
        // Member order is the form's own; the value must be the same.
        if (json::sorted(back) != canonical) fuzz::broken(form.name);
        if (form.keeps_order && json::storage(back) != stored) fuzz::broken(form.name);
        // Writing is stable: the text read back writes the same text again.
        if (form.write(back) != text) fuzz::broken(form.name);
    }
    return 0;
}
