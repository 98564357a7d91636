#pragma once
// The program's entry: the profile folder, the single instance, preparing the
// ledger, the workers, the loopback server and the browser, and the clean-up.
#include <exception>
#include <filesystem>
#include <memory>

#include "google/apps_script_api.hpp"
#include "ledger/rpc_catalogue.hpp"
#include "shell/api.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::shell {

// Where the program's data files lie: beside the executable for a packaged build, the
// build folder's copy of them with the page built from ui/ for a development build.
std::filesystem::path resource_root(bool packaged);

// Appends the failure to startup-error.log in the folder (never a secret).
void report_startup_error(const std::filesystem::path& folder, const std::exception& error,
                          const clock::Now& now = clock::system_now);

// The RPC catalogue of this build, assembled from every subsystem's rows. Without a
// Google connection the methods that call the gateway are not answered.
std::shared_ptr<const rpc::Catalogue> rpc_catalogue(
    std::shared_ptr<const apps_script_api::Connection> google = nullptr);

// Start-up's preparation of the ledger: the roster when seed is set and the ledger has
// no pupils, then every table that a read expects, so that no read path ever writes.
void prepare_ledger(Store& store, const std::filesystem::path& root, bool seed);

// Inserts the reference roster when the ledger has no pupils; true when it did.
bool seed_students(Store& store, const std::filesystem::path& root);

// The whole program: returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace mealtix::shell
