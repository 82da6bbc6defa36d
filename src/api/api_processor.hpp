#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/processor.hpp"
#include "api/user_cache.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"
#include "processors/monitoring/controller.hpp"
#include "processors/segments/segment_processor.hpp"
#include "storage/storage.hpp"

namespace norvane::api {

/// What the API processor works with; start-up fills it.
struct ProcessorDeps {
  std::shared_ptr<storage::Storage> Storage;
  /// The "api" logger.
  log::LoggerPtr Logger;
  options::APIProcessorOptions Options;
  std::shared_ptr<processors::monitoring::MonitoringController> Monitoring;
  std::shared_ptr<storage::Filesystem> Images;
  std::shared_ptr<processors::segments::SegmentProcessor> Segments;
  std::shared_ptr<storage::SessionStorage> Sessions;
};

/// The operations behind the REST interface. Rights always come from the user as stored: every
/// authentication reads it (through a short-lived cache that every user change made here clears
/// at once). Safe for concurrent use; every operation may block on the database.
class ApiProcessor final : public Processor {
 public:
  explicit ApiProcessor(ProcessorDeps deps);

  ApiResult<types::LoginResponse> Login(const types::LoginRequest& request) override;
  std::optional<types::Session> Authenticate(std::string_view token) override;
  ApiStatus ValidateSession(const types::Session& session) override;
  ApiResult<types::User> AddUser(const types::NewUser& user) override;
  ApiResult<types::User> UpdateUser(types::User user) override;
  ApiResult<types::User> GetUserByID(std::string_view id) override;
  ApiResult<std::vector<types::User>> GetAllUsers() override;
  ApiStatus DeleteUserByID(std::string_view id) override;

  ApiResult<std::vector<types::EventPtr>> GetEventsByTypesAndTimeRange(
      const types::Session& session, int64_t begin, int64_t end,
      const std::vector<std::string>& event_types) override;
  ApiResult<types::GetEventResponse> GetEventsByFilter(const types::Session& session,
                                                       types::GetEventsRequest request) override;
  ApiResult<types::GetFilterValuesResponse> GetEventsFilterValues() override;
  ApiStatus SetEventProcessed(const types::Session& session, int64_t id) override;
  ApiStatus RemoveEventByID(const types::Session& session, int64_t id) override;

 private:
  /// The stored user, through the cache.
  Result<std::optional<types::User>> ReadUserForSession(const std::string& id);
  /// "segment_not_found" for the first id that names no stored segment, so that a bad list is
  /// refused before anything is written.
  ApiStatus CheckAllowedSegments(const std::vector<int64_t>& segment_ids);
  /// `requested`, then for each of them its ancestors (nearest first) and its descendants (depth
  /// first), each id once, in order of first appearance.
  ApiResult<std::vector<int64_t>> ExpandAllowedDevices(const std::vector<int64_t>& requested);

  std::shared_ptr<storage::Storage> storage_;
  log::LoggerPtr logger_;
  options::APIProcessorOptions options_;
  std::shared_ptr<processors::monitoring::MonitoringController> monitoring_;
  std::shared_ptr<storage::Filesystem> images_;
  std::shared_ptr<processors::segments::SegmentProcessor> segments_;
  std::shared_ptr<storage::SessionStorage> sessions_;
  UserCache users_;
};

}  // namespace norvane::api
