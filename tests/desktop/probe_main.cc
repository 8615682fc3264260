// The desktop window opened on a page of the content origin instead of the shell
// page, so a test can check what such a page can reach.
#include "shell/gtk/desktop.h"

int main() { return ml::run_desktop(std::string(ml::kDesktopContentBase) + "/probe.html"); }
