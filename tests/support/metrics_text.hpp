#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvane::testing {

/// The value of one sample of a text exposition, found by its series name and exact label text
/// as written between the braces (labels in name order, e.g. `method="GET",route="/health"`);
/// nullopt when the exposition has no such sample.
std::optional<double> SampleValue(std::string_view exposition, std::string_view name,
                                  std::string_view labels = {});

/// The output and exit status of `promtool check metrics` fed the exposition; status -1 when
/// promtool could not be run.
struct PromtoolOutcome {
  int Status = -1;
  std::string Output;
};
PromtoolOutcome PromtoolCheckMetrics(const std::string& exposition);

}  // namespace norvane::testing
