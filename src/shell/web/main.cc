// mirolanta-web [--help] [--version] [--port N] [--content-port M] [--class-port P]: the application for
// a browser on this machine. Prints the shell page's address and the content origin,
// then serves until it is asked to end (Ctrl-C, a termination request; on Windows also
// the console closing, log-off and shut-down).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/command_line.h"
#include "core/stop_requests.h"
#include "shell/host/host.h"
#include "shell/web/web_server.h"

namespace {

[[noreturn]] void refuse(std::string why) {
  ml::CommandLine line;
  line.action = ml::CommandLine::Action::kRefuse;
  line.why = std::move(why);
  std::exit(ml::answer_command_line(ml::kWebProgram, line));
}

int parse_port(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    refuse("bad port: " + std::string(text));
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const ml::CommandLine line = ml::read_command_line(ml::kWebProgram, argc, argv);
  if (line.action != ml::CommandLine::Action::kRun)
    return ml::answer_command_line(ml::kWebProgram, line);
  ml::WebOptions options;
  if (auto port = line.values.find("--port"); port != line.values.end())
    options.app_port = parse_port(port->second);
  if (auto port = line.values.find("--content-port"); port != line.values.end())
    options.content_port = parse_port(port->second);

  std::shared_ptr<ml::WebServer> web;
  int class_port = -1;
  if (auto port = line.values.find("--class-port"); port != line.values.end())
    class_port = parse_port(port->second);

  ml::ShellAdapter shell;
  shell.class_port = class_port;
  shell.start = []() -> std::optional<int> {
    ml::hold_stop_requests();
    // Set-up comes next: a data directory that another process owns ends this one with
    // the message that names the directory, before any port is bound.
    return std::nullopt;
  };
  shell.open = [&](ml::ShellRun& run) -> ml::Status {
    auto opened = ml::open_web(options, run.app);
    if (!opened) return ml::Error{opened.error()};
    web = *opened;
    const ml::WebAddresses& addresses = ml::web_addresses(*web);
    std::printf("app: %s\ncontent: %s\n", addresses.app_url.c_str(),
                addresses.content_origin.c_str());
    std::fflush(stdout);
    return ml::ok_status();
  };
  shell.run = [] { ml::wait_for_stop_request(); };
  // Commands run on the listeners' own threads: they stop and their handlers finish
  // before the job is cancelled.
  shell.stop_listeners = [&web] { ml::stop_web(*web); };
  return ml::run_shell(shell);
}
