#pragma once
// The connection a disposable synthetic profile holds: the registry's TEST identifiers,
// as the unit and HTTP tests of the gateway transport write it.
#include "core/json.hpp"
#include "google/apps_script_api.hpp"

namespace mealtix::test_support {

inline constexpr const char* kSyntheticDeployment =
    "AKfycbSynthetic_TEST_deployment_JfKmDTcj1yuGZVMDjBvF1-zzaTNkfnkzO0lMcgse";

inline Json synthetic_connection() {
    return Json{{"enabled", true},
                {"transport", "apps-script-api"},
                {"key", "till-key"},
                {"apiEnvironment", "test"},
                {"testOnly", true},
                {"scriptId", apps_script_api::TEST_SCRIPT_ID},
                {"sales", "Synthetic_TEST_sales_rXSMwGWD9LCVMpC5lBl1TKu"},
                {"returns", "Synthetic_TEST_returns_kzjrBQhKgIjAPH2g63yT3"},
                {"apiDeploymentId", kSyntheticDeployment}};
}

}  // namespace mealtix::test_support
