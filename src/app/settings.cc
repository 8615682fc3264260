/*
 * Converts the settings file to a Settings value and back, steps the zoom and reads the link wait
 * from the environment. Loading and saving go through the parse and serialize functions, which
 * alone hold the file's format. Saving writes both fields anew, so a caller changing one must
 * start from the loaded value, and keys that parsing ignored are lost.
 */
#include "app/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <iterator>

#include "core/files.h"
#include "core/json.h"
#include "library/small_file.h"

namespace ml {
namespace {

// The levels a step moves between. Levels read from the file need not be on it.
constexpr double kZoomLadder[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                  1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels closer than this are one level: a saved 1.1 may read back as 1.1000000001.
constexpr double kSameLevel = 1e-6;

}  // namespace

Result<Settings> parse_settings(std::string_view bytes) {
  auto doc = parse_json_document(bytes);
  if (!doc) return doc.failure();
  if (!doc->is_object()) return Error{"not an object", ErrorKind::bad_document};
  Settings settings;
  if (const Json* zoom = member(*doc, "zoom"); zoom && !zoom->is_null()) {
    if (!zoom->is_number() || !std::isfinite(zoom->get<double>()))
      return Error{"`zoom` is not a number", ErrorKind::bad_document};
    settings.zoom = std::clamp(zoom->get<double>(), kMinZoom, kMaxZoom);
  }
  if (const Json* keep = member(*doc, "class_keep"); keep && !keep->is_null()) {
    if (!keep->is_boolean()) return Error{"`class_keep` is not a boolean", ErrorKind::bad_document};
    settings.class_keep = keep->get<bool>();
  }
  return settings;
}

std::string serialize_settings(const Settings& settings) {
  Json j;
  j["zoom"] = settings.zoom;
  j["class_keep"] = settings.class_keep;
  return j.dump();
}

Settings load_settings(const std::filesystem::path& data_dir) {
  // A damaged file is left where it is; the next successful save replaces it.
  return read_small_file<Settings>(data_dir / kSettingsFile, "settings",
                                   WhenDamaged::leave_in_place, parse_settings)
      .value_or(Settings{});
}

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  return write_file_atomic(data_dir / kSettingsFile, data_dir / kSettingsTempFile,
                           serialize_settings(settings), /*durable=*/false);
}

// The zoom may lie between levels: from 1.2 a step up gives 1.25 and a step down 1.1. The margin
// makes 1.1000000001 step down to 1.0, not to 1.1.
double step_zoom(double zoom, int step) {
  if (step == 0) return 1.0;
  if (step > 0) {
    for (double level : kZoomLadder)
      if (level > zoom + kSameLevel) return level;
    return kMaxZoom;
  }
  for (auto it = std::rbegin(kZoomLadder); it != std::rend(kZoomLadder); ++it)
    if (*it < zoom - kSameLevel) return *it;
  return kMinZoom;
}

std::int64_t link_wait_ms() {
  constexpr std::int64_t kLongestSeconds = 24 * 60 * 60;
  const char* value = std::getenv(kLinkWaitEnv);
  if (!value) return kLinkWaitMs;
  const std::string_view text(value);
  // Five digits are enough for 86400, the longest wait, and keep the sum below far from overflow.
  // A sign, space or decimal point also gives the default.
  if (text.empty() || text.size() > 5) return kLinkWaitMs;
  std::int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kLinkWaitMs;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= 1 && seconds <= kLongestSeconds ? seconds * 1000 : kLinkWaitMs;
}

}  // namespace ml
