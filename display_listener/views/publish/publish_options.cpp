// The publish view's row: it brings the options of the cluster's link
// (cluster/cluster_options.h), which a follower reads too, and their
// section of the usage.
#include "cluster/cluster_options.h"
#include "views/publish/publish_view.h"

namespace {

bool publish_chosen(const listener_options& options)
{
    return options.publish;
}

} // namespace

// Its words go to followers' pages, not to a reader here, so that a
// refused --wpm does not name it.
const view_row PUBLISH_VIEW = {
    "",
    "",
    CLUSTER_USAGE,
    CLUSTER_OPTIONS,
    CLUSTER_OPTION_COUNT,
    set_cluster_option,
    cluster_options_fit,
    publish_chosen,
    true,
    nullptr,
    false,
    open_publish_view,
};
