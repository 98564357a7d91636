#pragma once
// Removing old backups is offered only on a profile whose kind is confirmed, so a
// test sandbox and the real profile are never cleaned by mistake.
#include "platform/platform_support.hpp"

namespace mealtix {
class Store;
}

namespace mealtix::backup_cleanup {

// Whether this profile's backups may be cleaned, by the run's mode and marker files.
bool available(Store& store, const platform::Env& env = platform::process_env());

}  // namespace mealtix::backup_cleanup
