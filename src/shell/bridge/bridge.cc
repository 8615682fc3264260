#include "shell/bridge/bridge.h"

#include <memory>
#include <utility>

#include "app/app.h"

namespace ml {

namespace {

constexpr const char* kInternalError = "internal error";

std::string dump(const Json& value, bool ascii) {
  return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// The reply for a command's outcome. Writing the result out can only fail for lack of
// memory, and then the call fails with that text.
BridgeReply reply_for(const Result<Json>& result, bool ascii) noexcept {
  try {
    if (result) return {ReplyKind::ok, dump(*result, ascii)};
    return {ReplyKind::failed, result.error()};
  } catch (...) {
    return {ReplyKind::failed, "out of memory"};
  }
}

Result<Json> run(const BridgeCommands& commands, const BridgeCall& call) noexcept {
  return catch_all<Json>([&] { return commands.run(call.command, call.args); });
}

// The one place where an answer leaves the bridge: a reply that throws breaks its own
// promise, and the bridge does not answer twice.
void answer(const std::function<void(const BridgeReply&)>& reply, const BridgeReply& r) noexcept {
  try {
    reply(r);
  } catch (...) {
  }
}

}  // namespace

BridgeCommands app_commands(AppState& app) {
  return {[&app](std::string_view command, const Json& args) { return dispatch(app, command, args); },
          [](std::string_view command) { return runs_inline(command); }};
}

void deliver_call(const Bridge& bridge, IncomingCall call) noexcept {
  // Whatever throws before the call is answered or handed to the pool answers here.
  auto reply = std::make_shared<std::function<void(const BridgeReply&)>>();
  try {
    *reply = std::move(call.reply);
    if (!call.from_app_page()) return answer(*reply, {ReplyKind::refused, kRefusedText});
    Result<BridgeCall> read = call.read();
    if (!read) return answer(*reply, {ReplyKind::malformed, read.error()});
    if (bridge.shell_command) {
      // The shell answers once; a second answer, or one after a throw here, is dropped.
      auto once = [reply](const BridgeReply& r) {
        if (!*reply) return;
        auto taken = std::move(*reply);
        *reply = nullptr;
        answer(taken, r);
      };
      if (bridge.shell_command(*read, once)) return;
    }
    if (bridge.commands.runs_inline(read->command))
      return answer(*reply, reply_for(run(bridge.commands, *read), bridge.ascii_json));

    auto job = std::make_shared<BridgeCall>(std::move(*read));
    bridge.run_pooled([&bridge, job, reply]() noexcept {
      try {
        auto done = std::make_shared<BridgeReply>(reply_for(run(bridge.commands, *job), bridge.ascii_json));
        // The reply is taken out, so that it is called and destroyed on the UI thread
        // whichever thread lets go of the shared record last.
        bridge.post_to_ui([reply, done] {
          auto once = std::move(*reply);
          answer(once, *done);
        });
      } catch (...) {
        // Without memory or a way to the UI thread the answer is lost, never given
        // on a wrong thread.
      }
    });
  } catch (...) {
    // Taken out, so that a shell holding the reply cannot answer a second time.
    if (*reply) {
      auto taken = std::move(*reply);
      *reply = nullptr;
      answer(taken, {ReplyKind::failed, kInternalError});
    }
  }
}

Result<BridgeCall> read_call_message(std::string_view text) {
  Result<Json> message = parse_json_document(text);
  if (!message || !message->is_object()) return Error{"malformed command message"};
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return Error{"malformed command message"};
  BridgeCall call{cmd->get<std::string>(), Json::object()};
  if (auto args = message->find("args"); args != message->end()) call.args = std::move(*args);
  return call;
}

Result<BridgeCall> read_call_parts(std::string command, std::string_view body) {
  BridgeCall call{std::move(command), Json::object()};
  if (body.empty()) return call;
  Result<Json> args = parse_json_document(body);
  if (!args) return Error{"invalid JSON arguments"};
  if (!args->is_null()) call.args = std::move(*args);
  return call;
}

std::string event_message(std::string_view event, const Json& payload, bool ascii_json) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  return dump(message, ascii_json);
}

void emit_event(const Bridge& bridge, std::string_view event, const Json& payload) noexcept {
  try {
    bridge.push_event(event_message(event, payload, bridge.ascii_json));
  } catch (...) {
  }
}

}  // namespace ml
