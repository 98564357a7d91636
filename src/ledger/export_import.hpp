#pragma once
// Bulk operations on the ledger: the JSON export of the whole local record, the
// pupil roster import, and the import of purchases already confirmed in the shared
// Google sales sheet (CSV), which become reference purchases never transferred again.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::export_import {

// GET /api/export: format, device, students, prices, sales, referencePurchases,
// events, requests.
Json export_ledger(Store& store);

// POST /api/students, body member `students` (a list of {name, grade, letter, id?}).
// One transaction; a refused row leaves nothing behind.
void import_students(Store& store, const Json& students);

// The roster's rule for one pupil row ({name, grade, letter, id?}): "Невалиден ученик",
// or the reason its grade cannot be read.
void check_pupil(const Json& row);

// POST /api/csv, body members `text` and `week`; the number of sales added
// (the route answers {"count": n}). One transaction; a refused row leaves nothing behind.
int import_csv(Store& store, const Json& text, const Json& week);

// Fields separated by ';', double-quote quoting (doubled quotes inside), optional UTF-8
// BOM removed, lines ended by \n or \r\n, a quoted field may span lines. An empty line
// gives an empty row; a final line end adds no row.
std::vector<std::vector<std::string>> read_csv(std::string_view text);

}  // namespace mealtix::export_import
