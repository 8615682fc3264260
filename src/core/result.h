#pragma once
// A value, or the error that explains why there is none: its kind, for code to branch
// on, and its text, which is what a page or a log shows.
// Errors travel as values: no exception crosses a command, the router or a download job.
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace ml {

struct Unit {};

enum class ErrorKind {
  internal,      // a fault of the program itself, or out of memory
  cancelled,     // the user, or the caller, stopped it
  busy,          // another job runs
  network,       // the request could not be sent or its answer not read
  server_status, // the server answered with a status other than success
  not_found,     // the server has no such document, book or file
  bad_document,  // a server document that cannot be read, or is far too large
  mismatch,      // a file whose bytes do not match their content hash
  storage,       // the file system refused a read or a write
  bad_argument,  // a command called with arguments it cannot take
  bad_path,      // a path that would lead outside its directory
};

// The kind's name as events and command answers carry it beside a failure's text, so
// a page can say what happened without reading the text: "network", "not_found", …
constexpr const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal: return "internal";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::busy: return "busy";
    case ErrorKind::network: return "network";
    case ErrorKind::server_status: return "server_status";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::bad_document: return "bad_document";
    case ErrorKind::mismatch: return "mismatch";
    case ErrorKind::storage: return "storage";
    case ErrorKind::bad_argument: return "bad_argument";
    case ErrorKind::bad_path: return "bad_path";
  }
  return "internal";
}

// The failure side of a Result: `return Error{"bad path", ErrorKind::bad_path};`
// converts to any Result<T>.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::internal;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  // The whole failure, to hand on unchanged.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Unit>;

inline Status ok_status() { return Unit{}; }

// Runs `body` (returning a Result<T>) and turns any exception into its error text,
// so nothing escapes a command, the router or a download job.
template <class T, class F>
Result<T> catch_all(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"internal error"};
  }
}

}  // namespace ml
