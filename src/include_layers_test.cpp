// The layering of src/ read from the includes themselves: folders include only folders
// below them, and no two modules or folders include each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first. A folder includes its own files and folders of lower rows only; folders
// of one row are peers and include nothing of each other. Files at the top of src/ (the
// program entry) stand above every folder.
const std::vector<std::vector<std::string>> kLayers = {
    {"core"},
    {"platform"},
    {"ledger"},
    {"google"},
    {"refunds", "install", "monthly", "parent_orders"},
    {"bridge"},
    {"shell"},
};

// Test support: only tests include it.
const std::string kTestSupport = "testing";

// One exact pair of including file and included path, both relative to src/. A listed pair is
// skipped before the graphs are built, so it counts neither as an upward include nor as part of a
// cycle.
struct Allowed {
    std::string from;
    std::string to;
    const char* reason;
};

// Upward includes that stay until their owners contribute the answer to a registry.
const std::vector<Allowed> kAllowed = {
    {"ledger/sales.cpp", "google/reserve_transfers.hpp",
     "the edit guard asks whether a sale was already transferred"},
    {"ledger/sales.cpp", "refunds/refund_sources.hpp", "the edit guard asks which coupons were returned"},
    {"ledger/sale_view.cpp", "google/reserve_transfers.hpp",
     "the sale's shape shows the same transfer state as the edit guard"},
    {"ledger/sale_view.cpp", "refunds/refund_sources.hpp",
     "the sale's shape leaves out the same returned coupons as the edit guard"},
    {"google/google_sale_changes.cpp", "refunds/refund_sources.hpp",
     "a change of a Google sale is refused while one of its coupons is returned"},
};

struct Source {
    std::string path;  // relative to src/, with '/'
    std::vector<std::string> includes;
};

// Cuts at the first slash, so files in nested folders belong to the outermost one; a file directly
// in src/ gives "".
std::string folder_of(const std::string& path) {
    const auto slash = path.find('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool is_test(const std::string& path) {
    return path.ends_with("_test.cpp") || folder_of(path) == kTestSupport;
}

// Drops the extension, so google/sync_state.cpp and google/sync_state.hpp are one module,
// google/sync_state.
std::string module_of(const std::string& path) { return path.substr(0, path.rfind('.')); }

// Reads the include lines as plain text without preprocessing, so an include inside an #if block
// counts whatever its condition.
std::vector<Source> read_sources(const fs::path& src) {
    std::vector<Source> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        Source source{fs::relative(entry.path(), src).generic_string(), {}};
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, 8, "#include") != 0) continue;
            const auto open = line.find('"', start);
            // Only quoted includes are kept: a line such as #include <map> has no quote, so open
            // and then close stay npos.
            const auto close = open == std::string::npos ? open : line.find('"', open + 1);
            if (close != std::string::npos) source.includes.push_back(line.substr(open + 1, close - open - 1));
        }
        out.push_back(std::move(source));
    }
    // Directory iteration has no fixed order; sorting keeps the failure report the same from run
    // to run.
    std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
    return out;
}

// Each cycle of the graph once, as "a -> b -> a".
std::vector<std::string> cycles(const std::map<std::string, std::set<std::string>>& graph) {
    std::vector<std::string> found;
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    // Depth-first walk. An edge to a node still on the path closes a cycle; a finished node is not
    // entered again, which keeps the walk finite.
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        const auto edges = graph.find(node);
        if (edges != graph.end()) {
            for (const auto& next : edges->second) {
                if (state[next] == 1) {
                    std::string text;
                    // The text starts where the cycle does, not where the walk began: with the
                    // path a, b, c and an edge from c to b it reads "b -> c -> b".
                    for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) text += *it + " -> ";
                    found.push_back(text + next);
                } else if (state[next] == 0) {
                    visit(next);
                }
            }
        }
        path.pop_back();
        state[node] = 2;
    };
    for (const auto& [node, edges] : graph)
        if (state[node] == 0) visit(node);
    return found;
}

TEST(IncludeLayers, FoldersIncludeOnlyLowerFoldersAndNothingIncludesItselfBack) {
    const fs::path src = fs::path(MEALTIX_SOURCE_DIR) / "src";
    const std::vector<Source> sources = read_sources(src);
    // A scan that found next to nothing would report no faults and pass, so a minimum number of
    // files is required first.
    ASSERT_GT(sources.size(), 50u);

    std::map<std::string, std::size_t> row;
    for (std::size_t i = 0; i < kLayers.size(); ++i)
        for (const auto& folder : kLayers[i]) row[folder] = i;
    // One past the last row: the folders have rows 0 to 6 and files directly in src/ get 7, so
    // they may include from every listed folder.
    const std::size_t top = kLayers.size();
    auto row_of = [&](const std::string& folder) { return folder.empty() ? top : row.at(folder); };
    auto allowed = [](const std::string& from, const std::string& to) {
        return std::any_of(kAllowed.begin(), kAllowed.end(),
                           [&](const Allowed& a) { return a.from == from && a.to == to; });
    };

    // Filled before the main loop, so an include can be looked up whatever the order of the files.
    std::set<std::string> known;
    for (const auto& s : sources) known.insert(s.path);

    std::vector<std::string> faults;
    std::map<std::string, std::set<std::string>> modules;
    std::map<std::string, std::set<std::string>> folders;
    for (const auto& s : sources) {
        const std::string from = folder_of(s.path);
        if (is_test(s.path)) continue;  // a test may drive its module through the layers above it
        // Must come before row_of(from) is used below, because row.at throws for a folder without
        // a row.
        if (!from.empty() && !row.count(from)) {
            faults.push_back(s.path + ": the folder " + from + " has no place in the layer order");
            continue;
        }
        for (const auto& include : s.includes) {
            // Include paths are looked up relative to src/, so a bare file name that leans on the
            // including file's own folder is reported here.
            if (!known.count(include)) {
                faults.push_back(s.path + " includes " + include + ", which is not a file of src/");
                continue;
            }
            const std::string to = folder_of(include);
            if (to == kTestSupport) {
                faults.push_back(s.path + " includes test support " + include);
                continue;
            }
            if (allowed(s.path, include)) continue;
            // Recorded before the same-folder skip below, so two modules of one folder that
            // include each other are still found. A source including its own header adds no edge,
            // which would otherwise read as a cycle.
            if (module_of(include) != module_of(s.path)) modules[module_of(s.path)].insert(module_of(include));
            if (to == from) continue;
            folders[from].insert(to);
            // The count test comes first so that row_of is not asked about an unknown folder; it
            // also catches a folder including a file from the top of src/. Equal rows fail too:
            // refunds including install compares 4 with 4, while google including ledger compares
            // 2 with 3 and passes.
            if (!row.count(to) || row_of(to) >= row_of(from))
                faults.push_back(s.path + " includes " + include + ": " + to + " is not below " + from);
        }
    }
    // Cycles are looked for once both graphs are complete. Together with the faults above they end
    // up in one message, so a single run shows everything to be mended.
    for (const auto& cycle : cycles(modules)) faults.push_back("modules include each other: " + cycle);
    for (const auto& cycle : cycles(folders)) faults.push_back("folders include each other: " + cycle);

    std::string report;
    for (const auto& fault : faults) report += fault + "\n";
    EXPECT_TRUE(faults.empty()) << report;
}

}  // namespace
