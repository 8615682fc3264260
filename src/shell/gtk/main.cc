// mirolanta: the desktop application. Reads no command-line arguments.
#include "shell/gtk/desktop.h"

int main() { return ml::run_desktop(""); }
