/*
 * Runs a table of command lines through read_command_line and compares the action, the reason and,
 * for a line that runs, the values. Rows leave out the executable's name, which the helper puts in
 * front. Both programs appear, because the same option can be a value option for one and unknown
 * to the other.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace ml {
namespace {

using Action = CommandLine::Action;

CommandLine read(const Program& program, std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  return read_command_line(program, static_cast<int>(args.size()), args.data());
}

TEST(ReadCommandLine, tableOfLines_givesActionValuesAndReason) {
  using Values = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const Program* program;
    std::vector<const char*> args;
    Action action;
    Values values;
    std::string why;
  } cases[] = {
      {&kDesktopProgram, {}, Action::kRun, {}, ""},
      {&kDesktopProgram, {"--help"}, Action::kHelp, {}, ""},
      {&kDesktopProgram, {"-h"}, Action::kHelp, {}, ""},
      {&kDesktopProgram, {"--version"}, Action::kVersion, {}, ""},
      // What comes after --help or --version is not read.
      {&kDesktopProgram, {"--version", "--bogus"}, Action::kVersion, {}, ""},
      {&kDesktopProgram, {"--bogus", "--help"}, Action::kRefuse, {}, "unknown option: --bogus"},
      {&kDesktopProgram, {"--port", "1"}, Action::kRefuse, {}, "unknown option: --port"},
      {&kDesktopProgram, {"mirolanta://localhost/"}, Action::kRefuse, {},
       "unexpected argument: mirolanta://localhost/"},
      {&kDesktopProgram, {"--help=1"}, Action::kRefuse, {}, "unknown option: --help=1"},
      {&kWebProgram, {"--port", "8080", "--content-port=0"}, Action::kRun,
       {{"--port", "8080"}, {"--content-port", "0"}}, ""},
      // A value that looks like an option is still the value.
      {&kWebProgram, {"--port", "--help"}, Action::kRun, {{"--port", "--help"}}, ""},
      {&kWebProgram, {"--port=", "--version"}, Action::kVersion, {{"--port", ""}}, ""},
      {&kWebProgram, {"--content-port"}, Action::kRefuse, {}, "missing value for --content-port"},
      {&kWebProgram, {"--class-port", "8080"}, Action::kRun, {{"--class-port", "8080"}}, ""},
      {&kDesktopProgram, {"--class-port", "8080"}, Action::kRefuse, {}, "unknown option: --class-port"},
      {&kWebProgram, {"--ports=1"}, Action::kRefuse, {}, "unknown option: --ports=1"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const char* arg : c.args) line += std::string(" ") + arg;
    // Names the program and the whole line in a failure, since all rows share the same
    // expectations.
    SCOPED_TRACE(std::string(c.program->name) + line);
    const CommandLine got = read(*c.program, c.args);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.why, c.why);
    // Values have a meaning only for a line that runs. Others may hold what was read before they
    // ended, as "--port=" does before "--version".
    if (c.action == Action::kRun) {
      EXPECT_EQ(got.values, c.values);
    }
  }
}

}  // namespace
}  // namespace ml
