#include "app/text_size.h"

#include <cstdio>
#include <mutex>

namespace ml {

double current_text_size(AppState& app) {
  std::lock_guard<std::mutex> hold(app.settings_lock);
  return app.settings.zoom;
}

double change_text_size(AppState& app, int step) {
  double zoom;
  {
    std::lock_guard<std::mutex> hold(app.settings_lock);
    zoom = step_zoom(app.settings.zoom, step);
    if (zoom == app.settings.zoom) return zoom;
    app.settings.zoom = zoom;
    if (Status st = save_settings(app.data_dir, app.settings); !st) {
      std::fprintf(stderr, "%s: not saved (%s)\n", kSettingsFile, st.error().c_str());
      std::fflush(stderr);
    }
  }
  // Outside the lock: the shell reads the level again when it shows it, so changes
  // from several threads end with the last level shown, whatever order they are shown in.
  if (app.text_size_changed) app.text_size_changed();
  return zoom;
}

Json text_size_command(AppState& app, std::optional<int> step) {
  Json out;
  out["zoom"] = step ? change_text_size(app, *step) : current_text_size(app);
  out["window_zooms"] = static_cast<bool>(app.text_size_changed);
  return out;
}

}  // namespace ml
