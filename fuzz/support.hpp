#pragma once
// What the fuzz targets share: a till profile in a temporary folder that can be put back
// to its first state, and a dump of a ledger to compare before and after a refusal.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "ledger/store.hpp"
#include "testing/fixtures.hpp"

namespace mealtix::fuzz {

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property of the reader does not hold: stop with the input, as a crash does.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Every schema object and every row, as the unit tests compare ledgers.
inline std::string contents(sql::Database& db) { return test_support::database_contents(db); }

// A profile with one ledger, prepared once by setup; reset() puts the first state back
// after an input that changed it.
class Profile {
public:
    explicit Profile(const std::function<void(Store&)>& setup) {
        {
            Store s(ledger());
            if (setup) setup(s);
        }
        std::filesystem::copy_file(ledger(), pristine());
        open();
    }

    Store& store() { return *store_; }
    const std::filesystem::path& dir() const { return folder_.path; }
    std::filesystem::path ledger() const { return dir() / "tixel.sqlite"; }
    const std::string& first_contents() const { return first_; }

    void reset() {
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(ledger().string() + suffix);
        std::filesystem::copy_file(pristine(), ledger());
        open();
    }

private:
    std::filesystem::path pristine() const { return dir() / "pristine.sqlite"; }
    void open() {
        store_.emplace(ledger());
        first_ = contents(store_->db);
    }

    test_support::TempFolder folder_;
    std::optional<Store> store_;
    std::string first_;
};

}  // namespace mealtix::fuzz
