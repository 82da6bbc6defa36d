#pragma once

#include <map>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace norvane::api::http {

/// Something the server depends on and reports in "/health".
class Dependency {
 public:
  virtual ~Dependency() = default;
  /// Nothing when the dependency works, its error otherwise.
  virtual Status Check() = 0;
};

/// Named dependencies; a null entry is reported as an incorrect dependency.
using Dependencies = std::map<std::string, std::shared_ptr<Dependency>>;

/// Adapts any component with a `Status Check()` operation.
template <class T>
std::shared_ptr<Dependency> DependencyOf(std::shared_ptr<T> component) {
  class Adapter : public Dependency {
   public:
    explicit Adapter(std::shared_ptr<T> c) : c_(std::move(c)) {}
    Status Check() override { return c_->Check(); }

   private:
    std::shared_ptr<T> c_;
  };
  return std::make_shared<Adapter>(std::move(component));
}

}  // namespace norvane::api::http
