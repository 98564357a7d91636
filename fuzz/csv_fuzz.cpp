// The CSV reader, and the purchase import over it on a till with pupils: every table the
// reader gives reads back the same from its quoted text, and a refused import leaves the
// ledger as it was.
#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/export_import.hpp"
#include "support.hpp"

using namespace mealtix;

namespace {

std::string quoted_csv(const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ';';
            out += '"';
            for (char c : row[i]) out += c == '"' ? std::string("\"\"") : std::string(1, c);
            out += '"';
        }
        out += "\r\n";
    }
    return out;
}

fuzz::Profile& profile() {
    static fuzz::Profile p([](Store& s) {
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p1', 'Иван Петров Иванов', 1, 'А')");
        s.db.run("INSERT INTO students(id, name, grade, letter) VALUES ('p2', 'Мила Иванова', 2, 'Б')");
        s.settings(Json{{"employee", "Мария"}});
    });
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytes_of(data, size);
    std::vector<std::vector<std::string>> rows;
    try {
        rows = export_import::read_csv(input);
    } catch (const InputError&) {
        return 0;  // an unclosed quote: the import refuses the text as a whole
    }
    if (export_import::read_csv(quoted_csv(rows)) != rows) fuzz::broken("quoted rows read back differently");

    // The import takes the text from a JSON body, so only well-formed UTF-8 reaches it.
    if (!text::valid_utf8(input)) return 0;
    auto& p = profile();
    try {
        export_import::import_csv(p.store(), Json(std::string(input)), Json("2026-01-05"));
    } catch (const RuleError&) {
        if (fuzz::contents(p.store().db) != p.first_contents()) fuzz::broken("a refused import changed the ledger");
        return 0;
    }
    p.reset();
    return 0;
}
