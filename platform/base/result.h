// Result<T>: the value of a library or platform call, or the error it raised.
//
// Library and platform code never throws across its interface: a call that can
// fail returns Result<T>. The component code decides what a failure means
// (usually: record it as the apartment's pending error and go on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vnex {

// An error as the automation layer carries it: a number (HRESULT-like, nonzero),
// a human-readable description, and the source that raised it.
struct Error {
  int32_t number = 0;
  std::string description;
  std::string source;
};

// Generic failure number for errors that have no more specific code.
inline constexpr int32_t kErrFail = static_cast<int32_t>(0x80004005u);

inline Error MakeError(std::string description, std::string source = {},
                       int32_t number = kErrFail) {
  return Error{number, std::move(description), std::move(source)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : mData(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : mData(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return mData.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { return std::get<0>(mData); }
  const T& value() const& { return std::get<0>(mData); }
  // On a temporary Result the value is moved out, so that
  // `for (auto x : *MakeList())` iterates a live object, not a dead one.
  T value() && { return std::get<0>(std::move(mData)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::get<0>(std::move(mData)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires !ok().
  const Error& error() const { return std::get<1>(mData); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> mData;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : mError(std::move(error)) {}  // NOLINT

  bool ok() const { return !mError.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *mError; }

 private:
  std::optional<Error> mError;
};

inline Result<void> Ok() { return {}; }

}  // namespace vnex
