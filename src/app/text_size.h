#pragma once
// The text size of the running application. The page's buttons (the `text_size`
// command) and the desktop window's keys change the same level, which is saved at
// each change and read back at the next start.
#include <optional>

#include "app/app_state.h"
#include "core/json.h"

namespace ml {

// The level now.
double current_text_size(AppState& app);

// Moves the level one step (see step_zoom), saves it when it changed (a failed save is
// written on standard error; the level holds for this run), then tells the shell
// through `app.text_size_changed`. Answers the level after the step.
double change_text_size(AppState& app, int step);

// The `text_size` command: with a step, changes the level as above; without one, only
// reads it. Answers {"zoom": level, "window_zooms": whether the shell zooms its whole
// view to the level (the desktop window) or leaves the scaling to the page (browser
// mode, where the page cannot zoom the browser)}.
Json text_size_command(AppState& app, std::optional<int> step);

}  // namespace ml
