// The roster import from a JSON body: a refused list leaves the ledger as it was.
#include "core/errors.hpp"
#include "ledger/export_import.hpp"
#include "support.hpp"

using namespace mealtix;

namespace {

fuzz::Profile& profile() {
    static fuzz::Profile p([](Store& s) {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров Иванов', 1, 'А')");
        s.settings(Json{{"employee", "Мария"}});
    });
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json body;
    try {
        body = json::parse(fuzz::bytes_of(data, size));
    } catch (const InputError&) {
        return 0;
    }
    // The route's body is {"students": [...]}; a bare list stands for its member.
    const Json& students = body.is_object() ? json::member(body, "students") : body;
    auto& p = profile();
    try {
        export_import::import_students(p.store(), students);
    } catch (const RuleError&) {
        if (fuzz::contents(p.store().db) != p.first_contents()) fuzz::broken("a refused roster changed the ledger");
        return 0;
    }
    p.reset();
    return 0;
}
