// mirolanta_desktop_probe <start-url> [<script-file>]: the desktop window opened on
// any page, optionally running a test script in it once it has loaded, so a test can
// drive the real window and check what a page can reach.
#include <fstream>
#include <iostream>
#include <iterator>

#include "shell/gtk/desktop.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: mirolanta_desktop_probe <start-url> [<script-file>]\n";
    return 2;
  }
  std::string script;
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 2;
    }
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return ml::run_desktop(argv[1], script);
}
