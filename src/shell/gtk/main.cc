// mirolanta [--help] [--version]: the desktop application. Anything else on the
// command line is refused before the display or the data directory is touched.
#include "app/command_line.h"
#include "shell/gtk/desktop.h"

int main(int argc, char** argv) {
  const ml::CommandLine line = ml::read_command_line(ml::kDesktopProgram, argc, argv);
  if (line.action != ml::CommandLine::Action::kRun)
    return ml::answer_command_line(ml::kDesktopProgram, line);
  return ml::run_desktop("");
}
