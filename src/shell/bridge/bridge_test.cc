/*
 * Drives the bridge with one call or event at a time and checks the replies, the commands that ran
 * and the message text. A rig stands in for the shell: its pool and UI thread are queues that run
 * nothing until the test drains them, so an answer given too early or on the wrong side shows up
 * in the reply count. The pool has to be drained before the UI queue, because a pooled command
 * queues its answer there only once it has run. Most checks are tables whose rows each build a
 * fresh rig, so no state passes from one row to the next.
 */
#include "shell/bridge/bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ml::BridgeCall;
using ml::BridgeReply;
using ml::Json;
using ml::ReplyKind;
using ml::Result;

// A bridge whose pool and UI thread are queues the test runs by hand, so a test sees
// where each step happened. Commands: "echo" answers its args, "stop" runs inline,
// "fail" answers an error, "throw" throws; anything else is unknown.
struct Rig {
  // Tasks refer to the rig's bridge and to the test's locals by reference, so both queues are
  // drained while those are still alive.
  std::deque<std::function<void()>> pool, ui;
  std::vector<std::string> ran;  // commands in the order they ran
  std::vector<std::string> events;
  ml::Bridge bridge;

  // The hooks capture `this`, so a rig must stay where it was built; a copy's hooks would still
  // write to the first rig.
  Rig() {
    bridge.commands.run = [this](std::string_view command, const Json& args) -> Result<Json> {
      // Recorded before the outcome is chosen, so a command that fails, throws or is unknown
      // counts as run too.
      ran.emplace_back(command);
      if (command == "echo" || command == "stop") return args;
      if (command == "fail") return ml::Error{"no such book"};
      // The reply is expected to carry this text as a command error, unlike a throwing shell hook,
      // which gives "internal error".
      if (command == "throw") throw std::runtime_error("broken handler");
      return ml::Error{"unknown command `" + std::string(command) + "`"};
    };
    bridge.commands.runs_inline = [](std::string_view command) { return command == "stop"; };
    bridge.run_pooled = [this](std::function<void()> task) { pool.push_back(std::move(task)); };
    bridge.post_to_ui = [this](std::function<void()> task) { ui.push_back(std::move(task)); };
    bridge.push_event = [this](std::string message) { events.push_back(std::move(message)); };
  }

  // Runs until the queue is empty, including tasks that are added while it drains.
  static void drain(std::deque<std::function<void()>>& queue) {
    while (!queue.empty()) {
      // Taken off the queue before it runs, so a task that touches the same queue never finds
      // itself still at the front.
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

// Counts the replies as well as keeping the last one, since a second answer would otherwise just
// overwrite the first unseen.
struct Outcome {
  int replies = 0;
  std::optional<BridgeReply> reply;
  bool answered_before_pool = false;
};

// Each row is sampled after delivery, after the pool and after the UI queue. For "echo" the reply
// count goes 0, 0, 1; for "stop", or a call that is refused or unreadable, it is 1 from the start
// and must stay 1.
TEST(DeliverCall, eachCallIsAnsweredOnceWithItsOutcome) {
  struct Case {
    const char* name;
    bool app_page;
    std::string message;  // the transport's message, read as one JSON text
    ReplyKind kind;
    std::string text;
    // Also true for refused and malformed calls: no command runs, but the answer comes on the
    // delivering thread.
    bool inline_;           // answered before the pool runs anything
    const char* ran;        // the command that ran, or nullptr
  } cases[] = {
      {"pooled result", true, R"({"cmd":"echo","args":{"id":"বই"}})", ReplyKind::ok, R"({"id":"বই"})",
       false, "echo"},
      {"inline result", true, R"({"cmd":"stop","args":{}})", ReplyKind::ok, "{}", true, "stop"},
      {"args absent", true, R"({"cmd":"echo"})", ReplyKind::ok, "{}", false, "echo"},
      {"error text", true, R"({"cmd":"fail","args":{}})", ReplyKind::failed, "no such book", false,
       "fail"},
      {"unknown command", true, R"({"cmd":"nope","args":{}})", ReplyKind::failed,
       "unknown command `nope`", false, "nope"},
      {"throwing handler", true, R"({"cmd":"throw","args":{}})", ReplyKind::failed, "broken handler",
       false, "throw"},
      {"not json", true, R"({"cmd":)", ReplyKind::malformed, "malformed command message", true, nullptr},
      {"no name", true, R"({"args":{}})", ReplyKind::malformed, "malformed command message", true,
       nullptr},
      {"name not text", true, R"({"cmd":5})", ReplyKind::malformed, "malformed command message", true,
       nullptr},
      {"not an object", true, R"("echo")", ReplyKind::malformed, "malformed command message", true,
       nullptr},
      {"foreign page", false, R"({"cmd":"echo","args":{}})", ReplyKind::refused, ml::kRefusedText, true,
       nullptr},
      {"foreign page, bad message", false, "junk", ReplyKind::refused, ml::kRefusedText, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Outcome out;
    bool read = false;
    ml::deliver_call(rig.bridge, {[&] { return c.app_page; },
                                  [&] {
                                    // Shows whether the bridge asked for the message at all; a
                                    // foreign page with a junk message must be refused, not
                                    // reported as malformed.
                                    read = true;
                                    return ml::read_call_message(c.message);
                                  },
                                  [&](const BridgeReply& r) {
                                    ++out.replies;
                                    out.reply = r;
                                  }});
    // Has to be taken before the first drain, after which a pooled call could no longer be told
    // from an inline one.
    out.answered_before_pool = out.replies == 1;
    Rig::drain(rig.pool);
    // A pooled call answers only from the UI thread.
    EXPECT_EQ(out.replies, c.inline_ ? 1 : 0);
    Rig::drain(rig.ui);
    // Stops the test here if there is no reply, because the checks below dereference it.
    ASSERT_EQ(out.replies, 1);
    EXPECT_EQ(out.answered_before_pool, c.inline_);
    EXPECT_EQ(out.reply->kind, c.kind);
    EXPECT_EQ(out.reply->text, c.text);
    EXPECT_EQ(rig.ran, c.ran ? std::vector<std::string>{c.ran} : std::vector<std::string>{});
    // A refused call is not even read.
    EXPECT_EQ(read, c.kind != ReplyKind::refused);
  }
}

// A hook that throws before the command has been handed over must still produce one failed reply,
// at once and without running the command.
TEST(DeliverCall, failingShellHooksAnswerInternalError) {
  struct Case {
    const char* name;
    bool check_throws, read_throws, pool_throws;
  } cases[] = {
      {"app-page check throws", true, false, false},
      {"reading throws", false, true, false},
      {"pool refuses the task", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Throws without storing the task, so nothing is left that could answer later and the bridge
    // has to answer by itself.
    if (c.pool_throws) rig.bridge.run_pooled = [](std::function<void()>) { throw std::bad_alloc(); };
    int replies = 0;
    BridgeReply reply;
    ml::deliver_call(rig.bridge,
                     {[&] {
                        if (c.check_throws) throw std::runtime_error("check");
                        return true;
                      },
                      [&]() -> Result<BridgeCall> {
                        if (c.read_throws) throw std::runtime_error("read");
                        return BridgeCall{"echo", Json::object()};
                      },
                      [&](const BridgeReply& r) {
                        ++replies;
                        reply = r;
                      }});
    Rig::drain(rig.pool);
    Rig::drain(rig.ui);
    // Counted after both drains, so a late second answer would be caught as well.
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(reply.kind, ReplyKind::failed);
    EXPECT_EQ(reply.text, "internal error");
    EXPECT_TRUE(rig.ran.empty());
  }
}

// The shell sees calls from application pages only, before the command table; a call
// it takes is answered when the shell answers it (once, whatever it does after), and
// one it declines runs from the table as any other.
TEST(DeliverCall, shellTakesItsOwnCommandsAndAnswersThemOnce) {
  struct Case {
    const char* name;
    bool app_page;
    std::string message;
    // Also 1 for the row that throws: the shell then answers after the bridge has already replied
    // "internal error", and that late answer must be dropped.
    int shell_answers;       // how often the shell answers a call it took
    bool shell_throws;       // after taking the call, before answering it
    std::vector<std::string> seen_by_shell;
    std::vector<std::string> ran;
    ReplyKind kind;
    std::string text;
  } cases[] = {
      {"taken", true, R"({"cmd":"choose","args":{"purpose":"export"}})", 1, false, {"choose"}, {},
       ReplyKind::ok, R"("/media/usb")"},
      {"answered twice", true, R"({"cmd":"choose"})", 2, false, {"choose"}, {}, ReplyKind::ok,
       R"("/media/usb")"},
      {"throws before answering", true, R"({"cmd":"choose"})", 1, true, {"choose"}, {},
       ReplyKind::failed, "internal error"},
      {"declined", true, R"({"cmd":"echo","args":{"a":1}})", 0, false, {"echo"}, {"echo"},
       ReplyKind::ok, R"({"a":1})"},
      {"foreign page", false, R"({"cmd":"choose"})", 0, false, {}, {}, ReplyKind::refused,
       ml::kRefusedText},
      {"malformed", true, R"({"cmd":)", 0, false, {}, {}, ReplyKind::malformed,
       "malformed command message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<std::string> seen;
    // Keeps the reply beyond the hook's return, as a shell does that answers when its dialog
    // closes.
    std::vector<ml::ReplyFn> taken;
    rig.bridge.shell_command = [&](const BridgeCall& call, ml::ReplyFn reply) {
      seen.push_back(call.command);
      // Declining drops the shell's copy of the reply unused; the call must still be answered from
      // the command table.
      if (call.command != "choose") return false;
      // Stored before the throw below, so the shell still holds a callable reply after delivery
      // has failed.
      taken.push_back(std::move(reply));
      if (c.shell_throws) throw std::runtime_error("no window");
      return true;
    };
    std::vector<BridgeReply> replies;
    ml::deliver_call(rig.bridge, {[&] { return c.app_page; }, [&] { return ml::read_call_message(c.message); },
                                  [&](const BridgeReply& r) { replies.push_back(r); }});
    // The shell answers later, from its own loop.
    for (int i = 0; i < c.shell_answers && !taken.empty(); ++i)
      taken.front()({ReplyKind::ok, i == 0 ? R"("/media/usb")" : R"("/elsewhere")"});
    // Only the declined "echo" has queued anything by now. In "answered twice" the first answer,
    // "/media/usb", used up the reply, so "/elsewhere" reached nobody.
    Rig::drain(rig.pool);
    Rig::drain(rig.ui);
    EXPECT_EQ(seen, c.seen_by_shell);
    EXPECT_EQ(rig.ran, c.ran);
    // Exactly one, and checked with an assertion because the lines below index the first reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, c.kind);
    EXPECT_EQ(replies[0].text, c.text);
  }
}

TEST(DeliverCall, asciiBridgeEscapesTheResult) {
  Rig rig;
  rig.bridge.ascii_json = true;
  std::string text;
  ml::deliver_call(rig.bridge, {[] { return true; },
                                [] { return ml::read_call_message(R"({"cmd":"stop","args":"বই\u2028"})"); },
                                [&](const BridgeReply& r) { text = r.text; }});
  EXPECT_EQ(text, R"("\u09ac\u0987\u2028")");
}

// Only the JSON syntax is judged here, not the shape: "[1]" passes as arguments, while two
// documents in one body are refused.
TEST(ReadCallParts, bodyBecomesTheArguments) {
  struct Case {
    std::string body;
    std::optional<Json> args;  // nullopt: refused
  } cases[] = {
      {"", Json::object()},
      {"null", Json::object()},
      {" {\"id\":\"x\"} ", Json{{"id", "x"}}},
      {"[1]", Json::array({1})},  // the command table refuses it, with its own text
      {"{not json", std::nullopt},
      {"{} {}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto call = ml::read_call_parts("library", c.body);
    // Ends the test on a mismatch, so the expected arguments are dereferenced below only when the
    // row has some.
    ASSERT_EQ(call.ok(), c.args.has_value());
    if (call) {
      EXPECT_EQ(call->command, "library");
      EXPECT_EQ(call->args, *c.args);
    } else {
      EXPECT_EQ(call.error(), "invalid JSON arguments");
    }
  }
}

// The messages are compared as exact text, so key order counts: "phase" comes before "done" as
// written in the payload, not alphabetically.
TEST(EmitEvent, pushesTheMessageThePageReceives) {
  Rig rig;
  ml::emit_event(rig.bridge, "dl-progress", Json{{"phase", "files"}, {"done", 1}});
  // The flag is read for each message, so only the events sent from here on are escaped.
  rig.bridge.ascii_json = true;
  ml::emit_event(rig.bridge, "dl-done", Json{{"error", "বই"}});
  // A sink that fails loses the event and nothing else.
  rig.bridge.push_event = [](std::string) { throw std::runtime_error("gone"); };
  // Passes if the call simply returns: emit_event is noexcept, so an exception that got out of it
  // would end the whole test program.
  ml::emit_event(rig.bridge, "dl-done", Json{});
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0], R"({"event":"dl-progress","payload":{"phase":"files","done":1}})");
  EXPECT_EQ(rig.events[1], R"({"event":"dl-done","payload":{"error":"\u09ac\u0987"}})");
}

}  // namespace
