// Errors as values: every fallible operation returns a Status or a Result<T>.
// The message is the text shown to the user (a fixed Thai message, or a
// lower-level text such as "SQLite 19: ..."). Nothing is thrown across the
// request gate.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pos {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status error(std::string message) {
    Status s;
    s.error_ = std::move(message);
    return s;
  }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The error text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return error_ ? *error_ : kEmpty;
  }

 private:
  std::optional<std::string> error_;
};

inline Status errorStatus(std::string message) { return Status::error(std::move(message)); }

// Either a value or an error Status (never both).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}  // NOLINT: must not be ok
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }
  const std::string& message() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<Status>(v_).message();
  }

 private:
  std::variant<T, Status> v_;
};

}  // namespace pos

// Returns early from the enclosing function when `expr` (a Status) fails.
#define POS_RETURN_IF_ERROR(expr)              \
  do {                                         \
    ::pos::Status pos_status_ = (expr);        \
    if (!pos_status_.ok()) return pos_status_; \
  } while (0)
