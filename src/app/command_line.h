#pragma once
// The command lines of the product's executables: what each accepts, its --help and
// --version texts, and the answer to a line that asks for one of them or is refused.
// Both mains read their arguments here, so the two executables behave alike.
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace ml {

// An option that takes one value, given as `--name VALUE` or `--name=VALUE`.
struct ValueOption {
  std::string_view name;        // "--port"
  std::string_view value_name;  // "N"
  std::string_view help;        // one line
};

struct Program {
  std::string_view name;     // the executable's file name
  std::string_view summary;  // what starting it does, one line
  std::span<const ValueOption> options;
};

extern const Program kDesktopProgram;  // mirolanta
extern const Program kWebProgram;      // mirolanta-web

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kRefuse };
  Action action = Action::kRun;
  std::map<std::string, std::string, std::less<>> values;  // kRun: option name -> value
  std::string why;                                         // kRefuse: what is wrong
};

// Reads argv[1..argc). --help (-h) and --version win over everything after them; an
// unknown option, a stray argument or a value option without its value refuses the line.
CommandLine read_command_line(const Program& program, int argc, const char* const* argv);

// "usage: mirolanta-web [--help] [--version] [--port N] [--content-port M]"
std::string usage_line(const Program& program);
// The whole --help text: usage, options, the environment (the content server, the
// proxy variables) and the data directory.
std::string help_text(const Program& program);
// The product name, a space, the version ("মিরোলান্তা 0.1.1") and a newline.
std::string version_text();

// Answers a line whose action is not kRun: help or version on standard output
// (status 0), a refusal with its reason and the usage on standard error (status 2).
int answer_command_line(const Program& program, const CommandLine& line);

}  // namespace ml
