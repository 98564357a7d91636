#pragma once
// Finding pupils by a forgiving match of typed name and class, and the small text
// forms the page shows (euro amounts, class texts).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::pupils {

// 1480 -> "14,80 €", -360 -> "-3,60 €".
std::string euro(std::int64_t cents);
// Grade 1 is the letter alone ("А"), other grades the digits and the letter ("2Б").
std::string cls(const Json& record);
// White space runs made one blank, trimmed, case-folded.
std::string normalized(std::string_view text);

// (grade, letter, alias) -> pupils with that key.
struct Index {
    std::map<std::tuple<std::int64_t, std::string, std::string>, std::vector<Json>> entries;
};
Index student_index(Store& store);
void index_student(Index& index, const Json& pupil);

// The pupil ({id, name, grade, letter}) or null; with create, a new ad-hoc pupil.
Json resolve(Store& store, const Json& name, const Json& letter, bool create = false, Index* index = nullptr);

}  // namespace mealtix::pupils
