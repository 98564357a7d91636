#pragma once
// Builds a ledger the size of a whole school year through the till's own sale
// operations: ~250 pupils, 40 weeks, 10,000 sales with their events, some of them
// changed and some cancelled.
#include <filesystem>
#include <string>
#include <vector>

namespace mealtix::bench {

struct YearLedger {
    std::filesystem::path folder;
    std::filesystem::path database;
    std::string active_week;  // the open last week; its second half of pupils has no sale yet
    std::vector<std::string> pupil_names;  // by index, with their classes
    std::vector<std::string> pupil_classes;
    int pupils = 0;
    int sales = 0;
};

// The same ledger, generated once into the folder's template and copied afresh for each run.
YearLedger year_ledger(const std::filesystem::path& folder);

YearLedger make_year_ledger(const std::filesystem::path& folder, int pupils = 252, int weeks = 40,
                            int sales = 10000);

}  // namespace mealtix::bench
