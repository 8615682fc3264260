#pragma once
// The Bengali lesson font that the demo site lists among its shared files, built
// into the program from the application's own font folder; empty when the build
// found no font there.
#include <string_view>

namespace ml::demo {

std::string_view demo_font();

}  // namespace ml::demo
