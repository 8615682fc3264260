// mirolanta-web [--port N] [--content-port M]: the application for a browser on this
// machine. Prints the shell page's address and the content origin, then serves until
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app.h"
#include "shell/web/web_server.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mirolanta-web: %s\nusage: mirolanta-web [--port N] [--content-port M]\n",
               why.c_str());
  std::exit(2);
}

int parse_port(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    usage("bad port: " + std::string(text));
  return port;
}

ml::WebOptions parse_options(int argc, char** argv) {
  ml::WebOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int* target = nullptr;
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--port") target = &options.app_port;
    else if (name == "--content-port") target = &options.content_port;
    else usage("unknown argument: " + std::string(arg));
    if (name.size() < arg.size()) {
      *target = parse_port(arg.substr(name.size() + 1));
    } else {
      if (i + 1 >= argc) usage("missing value for " + std::string(arg));
      *target = parse_port(argv[++i]);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const ml::WebOptions options = parse_options(argc, argv);

  // The signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Set-up comes first: a data directory that another process owns ends this one with
  // the message that names the directory, before any port is bound.
  auto app = ml::setup({});
  if (!app) ml::fatal(app.error());

  const std::string failed = std::string("error while running ") + ml::kProductName + ": ";
  auto server = ml::bind_web(options);
  if (!server) ml::fatal(failed + server.error());
  const ml::WebAddresses& addresses = ml::web_addresses(**server);
  // Known only once the listeners are bound, and set before anything can read them.
  (*app)->pages_origin = addresses.app_origin;
  (*app)->content_base = addresses.content_origin;

  std::shared_ptr<ml::WebServer> web = *server;
  (*app)->emit = [web](std::string_view event, const ml::Json& payload) {
    ml::publish_event(*web, event, payload);
  };
  ml::start_web(*web, **app);

  std::printf("app: %s\ncontent: %s\n", addresses.app_url.c_str(),
              addresses.content_origin.c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // The listeners stop and their handlers finish first; then the job is cancelled and
  // its thread joined, so nothing is left running on the application state when it is
  // destroyed. The library state is only ever replaced by a rename, so a job stopped
  // mid-way leaves it whole.
  ml::stop_web(*web);
  ml::stop_download(**app);
  return 0;
}
