/*
 * Turns the arguments of either executable into an action with its values, and prints the answer
 * to a line that should not start the application. The parser, the usage line and the help text
 * all walk the option table of the Program they are given, so a new row there is accepted and
 * documented at once. A main reads its line first and hands any action but kRun to
 * answer_command_line, whose result is the exit status. Values stay texts here: whether a port is
 * a number is for the caller to check.
 */
#include "app/command_line.h"

#include <cstdio>

#include "app/paths.h"
#include "core/origin.h"

namespace ml {

namespace {

constexpr ValueOption kWebOptions[] = {
    {"--port", "N", "serve the application on 127.0.0.1:N (0, the default: any free port)"},
    {"--content-port", "M", "serve the lessons on 127.0.0.1:M (0, the default: any free port)"},
    {"--class-port", "P", "serve the lessons read-only to the class's phones on port P of every interface, from the start"},
};

// Starts the help text at column 22: "-h, --help" takes 2 + 10 characters and gets 10 spaces. A
// left part of 20 characters or more gets one space, so the two never run together.
void append_option(std::string& out, std::string_view left, std::string_view help) {
  constexpr size_t kColumn = 22;
  out += "  ";
  out += left;
  out.append(left.size() + 2 < kColumn ? kColumn - left.size() - 2 : 1, ' ');
  out += help;
  out += '\n';
}

}  // namespace

const Program kDesktopProgram{"mirolanta", "Opens the application window.", {}};
const Program kWebProgram{
    "mirolanta-web",
    "Serves the application to a browser on this machine and prints its address.",
    kWebOptions};

CommandLine read_command_line(const Program& program, int argc, const char* const* argv) {
  CommandLine line;
  // Returns a copy of the line, so that `return refuse(...)` ends the reading at the first fault.
  // Values read before it stay in the copy.
  auto refuse = [&line](std::string why) {
    line.action = CommandLine::Action::kRefuse;
    line.why = std::move(why);
    return line;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::kHelp;
      return line;
    }
    if (arg == "--version") {
      line.action = CommandLine::Action::kVersion;
      return line;
    }
    // Without a '=' find gives npos and the name is the whole argument; "--port=80" gives
    // "--port". The match is exact, with no abbreviations.
    const std::string_view name = arg.substr(0, arg.find('='));
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : program.options)
      if (name == candidate.name) option = &candidate;
    if (!option) {
      return refuse(arg.starts_with("-") ? "unknown option: " + std::string(arg)
                                         : "unexpected argument: " + std::string(arg));
    }
    // A name shorter than its argument means that a '=' was there. "--port=" therefore gives an
    // empty value and is not refused as missing. An option given twice keeps its last value.
    if (name.size() < arg.size()) {
      line.values[std::string(name)] = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, and stepping `i` keeps the loop from
      // reading it again as an option.
      line.values[std::string(name)] = argv[++i];
    } else {
      return refuse("missing value for " + std::string(name));
    }
  }
  return line;
}

std::string usage_line(const Program& program) {
  std::string out = "usage: " + std::string(program.name) + " [--help] [--version]";
  for (const ValueOption& option : program.options) {
    out += " [";
    out += option.name;
    out += ' ';
    out += option.value_name;
    out += ']';
  }
  return out;
}

std::string help_text(const Program& program) {
  const std::string id = kAppIdentifier;
  std::string out = usage_line(program) + "\n\n";
  out += std::string(kProductName) + " " + kVersion +
         ": Bengali textbooks kept on this computer and read without an internet connection.\n";
  out += std::string(program.summary) + "\n\nOptions:\n";
  append_option(out, "-h, --help", "show this help and exit");
  append_option(out, "--version", "show the version and exit");
  for (const ValueOption& option : program.options)
    append_option(out, std::string(option.name) + " " + std::string(option.value_name), option.help);
  out += "\nEnvironment:\n";
  append_option(out, kServerEnv,
                std::string("the content server's origin (default ") + kDefaultServerOrigin + ")");
  append_option(out, "https_proxy", "proxy for https addresses, e.g. http://proxy.lan:3128");
  append_option(out, "http_proxy", "proxy for http addresses");
  append_option(out, "all_proxy", "proxy for both, where the two above are unset");
  append_option(out, "no_proxy", "hosts reached without a proxy, e.g. localhost,127.0.0.1");
  out += "  (HTTPS_PROXY, ALL_PROXY and NO_PROXY are read too; TLS is verified end to end.)\n";
  append_option(out, kDataDirEnv, "use this folder as the data directory, e.g. on a USB drive");
  out += "\nData directory:\n  $XDG_DATA_HOME/" + id + ", else ~/.local/share/" + id + "\n";
  out += "  state.json (the library), manifest.json (the catalogue kept for offline use),\n"
         "  site/ (the downloaded lessons), webview/, owner.lock (one copy at a time).\n"
         "  Removing the program leaves this directory, and the books in it, in place.\n";
  return out;
}

std::string version_text() { return std::string(kProductName) + " " + kVersion + "\n"; }

int answer_command_line(const Program& program, const CommandLine& line) {
  // There is no default, so a compiler that warns about unhandled enumerators points here when an
  // action is added.
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(help_text(program).c_str(), stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::kRefuse:
    case CommandLine::Action::kRun:
      break;
  }
  // The name is a string_view, which need not end in a null character; %s needs one that does.
  const std::string name(program.name);
  std::fprintf(stderr, "%s: %s\n%s\nTry '%s --help' for more information.\n", name.c_str(),
               line.why.c_str(), usage_line(program).c_str(), name.c_str());
  return 2;
}

}  // namespace ml
