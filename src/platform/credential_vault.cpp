/*
 * Supplies the factory for systems without a vault, where callers receive nullptr.
 */
#include "platform/credential_vault.hpp"

namespace mealtix::platform {

#if !defined(_WIN32) && !defined(__APPLE__)
std::unique_ptr<CredentialVault> system_vault() { return nullptr; }
#endif

}  // namespace mealtix::platform
