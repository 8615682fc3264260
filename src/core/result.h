#pragma once
// A value or the error text that explains why there is none.
// Errors travel as values: no exception crosses a command, the router or a download job.
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>

namespace ml {

struct Unit {};

// The failure side of a Result: `return Error{"bad path"};` converts to any Result<T>.
struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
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
