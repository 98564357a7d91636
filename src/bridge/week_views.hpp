#pragma once
// The week as the page sees it: configuration, current sales, any week's view,
// the bootstrap object, and the two methods that move the active week.
#include "core/json.hpp"

namespace mealtix {
class Bridge;
}

namespace mealtix::week_views {

Json config(Bridge& bridge);
// Active sales of the active week in the page's shape, oldest row first.
Json current(Bridge& bridge);
Json week_view(Bridge& bridge, const Json& week);
Json bootstrap(Bridge& bridge);
Json students(Bridge& bridge);  // the bootstrap's pupil list
Json set_purchase_week(Bridge& bridge, const Json& args);
Json reset_current_week(Bridge& bridge, const Json& args);

}  // namespace mealtix::week_views
