/*
 * Passes the update request to the updater and returns its status unchanged.
 */
#include "api/api_processor.hpp"

namespace norvane::api {

ApiStatus ApiProcessor::SelfUpdate(std::string_view file_name,
                                   const update::UpdateArchive& archive) {
  return updater_.SelfUpdate(file_name, archive);
}

}  // namespace norvane::api
