#pragma once
// Concurrent streamed GETs driven by one thread: the engine under the HTTP client and
// the download's fetches. The thread that owns a TransferSet starts transfers and
// calls wait(); every callback of every transfer runs inside wait(), on that thread,
// so a transfer's owner needs no lock for the state its callbacks touch. Each request
// takes the client's settings (user agent, connect limit, TLS always verified,
// redirects: at most 10, never from https to http) and its own RequestOptions, and
// connections are reused between the transfers of every set of the same client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/result.h"

namespace ml {

struct TransferRequest {
  std::string url;
  RequestOptions options;
  // Neither take a pooled connection nor leave this one in the pool: a retry then never
  // meets what a failed attempt left on a connection.
  bool fresh_connection = false;
  // Nonzero: asks for the body from this byte on ("Range: bytes=N-"), for an http or
  // https URL; a file is always read whole. Whether the answer is that range (206 with
  // its Content-Range) or the whole body is the owner's to judge from its headers.
  std::uint64_t range_from = 0;
  // With range_from: the validator of the body the range belongs to ("If-Range"), so a
  // server whose body has changed answers with the whole new one. Empty: none sent.
  std::string if_range;
};

// The final answer's headers as the owner of a transfer hears them.
struct ResponseHead {
  long status = 0;                      // 200 for a file that is read
  std::optional<std::uint64_t> length;  // the length it announces, if any
  // These headers' values as sent ("" when absent).
  std::string etag, last_modified, content_range;
};

// What the owner of a transfer hears while it runs. Either may be empty. Returning
// false stops the transfer; it then finishes with `stopped` set.
struct TransferHandler {
  // The final answer's headers, when its status is a success. Runs once, before the
  // first piece of the body. A redirect on the way is followed without a call, and a
  // final status outside 2xx ends the transfer at its headers, its body never read.
  std::function<bool(const ResponseHead& head)> on_response;
  // The body, piece by piece.
  std::function<bool(std::string_view piece)> on_body;
};

using TransferId = std::uint64_t;

struct TransferOutcome {
  TransferId id = 0;
  // The final answer's status; for a file, 200 once it could be opened and 404 when it
  // is missing or cannot be read; 0 when no answer came.
  long status = 0;
  // A callback returned false.
  bool stopped = false;
  // Empty when the exchange completed (whatever its status) or a callback stopped it.
  // Else the client's text: kind network for a failed connection, timeout or a body
  // cut short, bad_document for a body beyond RequestOptions::max_body (announced or
  // sent, the text of oversized_body_text).
  std::optional<Error> error;
};

class TransferSet {
 public:
  // Fails with the client's text when its resources cannot be had.
  static Result<std::unique_ptr<TransferSet>> create(const HttpClient& client);
  // Ends every transfer still under way; none of their callbacks runs after.
  ~TransferSet();
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  // Starts a transfer at once, beside the others under way.
  Result<TransferId> start(const TransferRequest& request, TransferHandler handler);

  // Moves every transfer on, running their callbacks. When none has finished, waits for
  // activity up to `timeout` (or until wake()) and moves them on again. Returns the
  // transfers that finished, each once; an error only when the engine itself fails.
  Result<std::vector<TransferOutcome>> wait(std::chrono::milliseconds timeout);

  // Makes a wait() under way, or the next one, return at once. Callable from any thread
  // while the set lives.
  void wake() noexcept;

  // Platform state, defined by the implementation.
  struct Impl;

 private:
  explicit TransferSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ml
