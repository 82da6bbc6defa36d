#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

/// An error value. Copies share identity, so an error declared once (a shared error such as
/// "Device not found") is recognised anywhere with Is(), also after it was wrapped.
class Error {
 public:
  /// A new error with its own identity.
  explicit Error(std::string text);
  /// A new error with its own identity, a type tag and an optional cause that Is() and Cause()
  /// reach; the text is taken as it is (no "context: cause" composition).
  Error(std::string text, std::string type, std::optional<Error> cause);

  /// "context: cause", keeping the cause reachable.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& Message() const;
  /// The type tag given at construction; empty for plain errors.
  const std::string& Type() const;
  /// The wrapped cause, if any.
  std::optional<Error> Cause() const;
  /// True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;
  /// The first error in the chain (this one included) that carries a type tag.
  std::optional<Error> FindTyped() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return Fail(Error::Wrap(context, cause));
}
inline Status Ok() { return {}; }

}  // namespace norvane
