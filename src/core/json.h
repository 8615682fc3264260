#pragma once
// The JSON value of the command bridge and the events: object keys stay in the
// order in which they were written, so records with a fixed key order keep it.
#include <nlohmann/json.hpp>

namespace ml {
using Json = nlohmann::ordered_json;
}  // namespace ml
