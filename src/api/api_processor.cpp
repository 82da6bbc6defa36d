/*
 * Builds the processor by moving each dependency out of deps. A missing logger becomes the discard
 * logger, and a missing update logger becomes the standard one.
 */
#include "api/api_processor.hpp"

namespace norvane::api {

// updater_ is built from options_.Update, so options_ must stay declared before updater_ for it to
// be filled when the updater reads it.
ApiProcessor::ApiProcessor(ProcessorDeps deps)
    : storage_(std::move(deps.Storage)),
      logger_(deps.Logger ? std::move(deps.Logger) : log::Discard()),
      options_(std::move(deps.Options)),
      monitoring_(std::move(deps.Monitoring)),
      images_(std::move(deps.Images)),
      segments_(std::move(deps.Segments)),
      sessions_(std::move(deps.Sessions)),
      updater_(options_.Update,
               deps.UpdateLogger ? std::move(deps.UpdateLogger) : log::StandardPtr(),
               std::move(deps.ExitAfterUpdate)) {}

}  // namespace norvane::api
