/*
 * Gathers pointers to the rows the views define themselves into one constant table, and stops the
 * build when they outnumber MOST_VIEWS.
 */
#include "views/view_table.h"

#include "display/presentation.h"
#include "views/publish/publish_view.h"
#include "views/screen/screen_view.h"
#include "views/web/web_view.h"

namespace {

constexpr const view_row* VIEW_ROWS[] = {
    &SCREEN_VIEW,
    &WEB_VIEW,
    &PUBLISH_VIEW,
};

static_assert(sizeof VIEW_ROWS / sizeof VIEW_ROWS[0] <= MOST_VIEWS);

} // namespace

const view_table LISTENER_VIEWS = {VIEW_ROWS, sizeof VIEW_ROWS / sizeof VIEW_ROWS[0]};
