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
    .synopsis = "",
    .lines = "",
    .section = CLUSTER_USAGE,
    .options = CLUSTER_OPTIONS,
    .option_count = CLUSTER_OPTION_COUNT,
    .set = set_cluster_option,
    .fit = cluster_options_fit,
    .chosen = publish_chosen,
    .paces_words = true,
    .pace_name = nullptr,
    .covers_the_terminal = false,
    .open = open_publish_view,
};
