#pragma once
// The program's entry: the profile folder, the single instance, preparing the
// ledger, the workers, the loopback server and the browser, and the clean-up.
#include <exception>
#include <filesystem>
#include <memory>

#include "ledger/rpc_catalogue.hpp"
#include "shell/api.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::shell {

// Where the program's data files lie: beside the executable for a packaged build,
// the source tree's resources for a development build.
std::filesystem::path resource_root(bool packaged);

// Appends the failure to startup-error.log in the folder (never a secret).
void report_startup_error(const std::filesystem::path& folder, const std::exception& error,
                          const clock::Now& now = clock::system_now);

// The RPC catalogue of this build, assembled from every subsystem's rows.
std::shared_ptr<const rpc::Catalogue> rpc_catalogue();

// Inserts the reference roster when the ledger has no pupils; true when it did.
bool seed_students(Store& store, const std::filesystem::path& root);

// The whole program: returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace mealtix::shell
