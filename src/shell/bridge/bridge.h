#pragma once
// The command bridge shared by every window shell: reading a call, refusing calls that
// do not come from the application's own pages, running the command at once or on
// the shell's pool, the reply, and the event messages the pages receive.
//
// A shell supplies only its transport: how to reach its UI thread and its pool, how
// to push an event message to its pages, how to answer one call, and the test of
// where a call came from. Nothing here throws past its own functions, so a shell's
// callbacks from C or from its HTTP server never see an exception.
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace ml {

struct AppState;

// One command call as the page made it.
struct BridgeCall {
  std::string command;
  Json args;  // as sent; the command table reads null as {}
};

// The command table as the bridge uses it. `run` answers a command's JSON result or
// its error text; `runs_inline` names the commands that must not wait behind others.
struct BridgeCommands {
  std::function<Result<Json>(std::string_view command, const Json& args)> run;
  std::function<bool(std::string_view command)> runs_inline;
};

// The application's command table.
BridgeCommands app_commands(AppState& app);

// How a call ended, for the shell to put into its transport's answer.
enum class ReplyKind {
  ok,         // `text` is the command's result as JSON text
  refused,    // the call did not come from an application page; nothing ran
  malformed,  // the transport's message held no readable call; nothing ran
  failed,     // `text` is the command's error text
};

struct BridgeReply {
  ReplyKind kind = ReplyKind::ok;
  std::string text;
};

inline constexpr const char* kRefusedText = "commands are only for the application's own pages";

// Answers one call later, exactly once, on the thread that may answer the page.
using ReplyFn = std::function<void(const BridgeReply&)>;

struct Bridge {
  BridgeCommands commands;
  // Commands that only the shell can answer, because they need the platform (a
  // folder chooser): called on the delivering thread for each call from an
  // application page, before the command table. It takes the call by answering
  // true, and then answers it through the reply it was given, exactly once, on
  // the UI thread; false leaves the call to the command table. Empty: none.
  std::function<bool(const BridgeCall& call, ReplyFn reply)> shell_command;
  // Runs a command body where it may wait on locks, files or the network.
  std::function<void(std::function<void()>)> run_pooled;
  // Runs the answer to a pooled call on the thread that may answer the page.
  std::function<void(std::function<void()>)> post_to_ui;
  // Sends one event message (JSON text, see `event_message`) to the pages.
  std::function<void(std::string message)> push_event;
  // Results and event messages escape every non-ASCII character (\uXXXX), for a
  // transport that carries them inside script source.
  bool ascii_json = false;
};

// One call as a transport delivers it. The bridge calls `from_app_page` first, then
// `read`, each at most once and on the delivering thread.
struct IncomingCall {
  std::function<bool()> from_app_page;
  std::function<Result<BridgeCall>()> read;
  // Answers the call. Must not throw. Runs on the delivering thread for a call that is
  // refused, unreadable or inline, through `post_to_ui` for a pooled one, and where
  // the shell answers for one it took (`Bridge::shell_command`).
  ReplyFn reply;
};

// Delivers one call: refused unless `from_app_page()`, then read, then offered to the
// shell (`shell_command`), then run at once (`runs_inline`) or on the pool. `reply` is
// called exactly once, unless `post_to_ui` itself fails, in which case the answer is
// lost rather than given on a wrong thread.
// The bridge must outlive every pooled call it starts.
void deliver_call(const Bridge& bridge, IncomingCall call) noexcept;

// A call carried as one JSON text {"cmd": "<name>", "args": <value>}; "args" may be
// absent. Error: "malformed command message".
Result<BridgeCall> read_call_message(std::string_view text);

// A call whose name the transport carries apart from its JSON arguments; an empty or
// "null" body means no arguments. Error: "invalid JSON arguments".
Result<BridgeCall> read_call_parts(std::string command, std::string_view body);

// The message the pages receive for emit(event, payload): {"event":…,"payload":…}.
// Invalid UTF-8 in strings is replaced rather than refused.
std::string event_message(std::string_view event, const Json& payload, bool ascii_json);

// Pushes emit(event, payload) to the pages through `bridge.push_event`. Callable from
// any thread; a failure to build or push the message is dropped.
void emit_event(const Bridge& bridge, std::string_view event, const Json& payload) noexcept;

// window.mirolanta for the application's pages, with `transport` plugged in. The
// transport is a script expression: a function taking (deliver, text) and returning
// send(cmd, args), which resolves with the command's parsed result or rejects with
// its error text. `deliver(message)` hands an event message to the listeners,
// `text(e)` turns an exception into its text. The transport runs once, before the
// page sees window.mirolanta.
std::string page_script(std::string_view transport);

}  // namespace ml
