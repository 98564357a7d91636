#pragma once
// The week as the page sees it: configuration, current sales, any week's view,
// the bootstrap object, and the two methods that move the active week.
#include "core/json.hpp"

namespace mealtix {
namespace rpc {
struct Context;
}
}

namespace mealtix::week_views {

Json config(rpc::Context& bridge);
// Active sales of the active week in the page's shape, oldest row first.
Json current(rpc::Context& bridge);
Json week_view(rpc::Context& bridge, const Json& week);
Json bootstrap(rpc::Context& bridge);
Json students(rpc::Context& bridge);  // the bootstrap's pupil list
Json set_purchase_week(rpc::Context& bridge, const Json& args);
Json reset_current_week(rpc::Context& bridge, const Json& args);

}  // namespace mealtix::week_views
