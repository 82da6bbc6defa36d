/*
 * Implements Error as a handle to an immutable, shared node that holds the text, an optional type
 * tag and a link to the cause's node. Copies share the node, so Is compares node addresses. Wrap
 * and the three-argument constructor build chains by pointing a new node at an existing one.
 */
#include "util/error.hpp"

namespace norvane {

struct Error::Node {
  std::string text;
  std::string type;
  std::shared_ptr<const Node> cause;
};

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error::Error(std::string text, std::string type, std::optional<Error> cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::move(type), cause ? cause->node_ : nullptr})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, cause.node_}));
}

const std::string& Error::Message() const { return node_->text; }
const std::string& Error::Type() const { return node_->type; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // This compares pointer identity, not text, so two errors built separately with the same
    // message never match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::FindTyped() const {
  for (auto n = node_; n; n = n->cause) {
    if (!n->type.empty()) return Error(n);
  }
  return std::nullopt;
}

}  // namespace norvane
