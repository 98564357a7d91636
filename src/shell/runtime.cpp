#include "shell/runtime.hpp"

namespace mealtix::shell {

bool Runtime::windows_setup_required() const {
    // Only Windows profiles go through first-run setup; its readiness check comes with it.
    return system == platform::System::Windows && initial_setup_pending.load();
}

std::filesystem::path Runtime::oauth_client_file() const {
    const auto own = data / "google-oauth-client.json";
    if (system != platform::System::Windows || std::filesystem::exists(own)) return own;
    return root / "desktop-oauth-client.json";
}

}  // namespace mealtix::shell
