#pragma once
// The student's own settings, kept between runs in "settings.json" in the data
// directory: for now the text size of the window. Both shells read and change it
// here; a shell only shows the level.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ml {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kSettingsTempFile = "settings.json.tmp";

// The text size is a zoom factor of the whole page, 1 being the pages as designed.
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;

struct Settings {
  double zoom = 1.0;
  // The teacher chose to keep the class server on: it starts again with the application.
  bool class_keep = false;
  bool operator==(const Settings&) const = default;
};

// Reads the bytes of a settings file: an object whose `zoom` is a number and whose
// `class_keep` is a boolean (other keys are ignored; a missing one keeps its default). A zoom outside kMinZoom–kMaxZoom
// is brought to the nearer end. Error: why the bytes are not such an object.
Result<Settings> parse_settings(std::string_view bytes);

// The compact form of the file: {"zoom":1.25,"class_keep":false}.
std::string serialize_settings(const Settings& settings);

// The settings of "settings.json" in `data_dir`; the defaults when it is missing, and
// also when it is damaged or unreadable, which writes one debug line on standard error.
// Never fails.
Settings load_settings(const std::filesystem::path& data_dir);

// Writes the settings through "settings.json.tmp" and a rename. Error: the operating
// system's text.
Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// How long the page keeps checking for the content server after a download stopped for
// the network, in milliseconds: half an hour, or the whole number of seconds from 1 to a
// day that MIROLANTA_LINK_WAIT_SECONDS holds (a shorter wait for a lab, a short clock for
// the tests). Any other value is ignored. `info` reports it as `link_wait_ms`.
inline constexpr const char* kLinkWaitEnv = "MIROLANTA_LINK_WAIT_SECONDS";
inline constexpr std::int64_t kLinkWaitMs = 30 * 60 * 1000;
std::int64_t link_wait_ms();

// The zoom one step from `zoom` along the usual ladder of levels (50 % … 300 %):
// `step` > 0 the next larger level, < 0 the next smaller one, 0 back to 100 %. At an
// end of the ladder the level stays.
double step_zoom(double zoom, int step);

}  // namespace ml
