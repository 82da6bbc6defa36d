#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/events/event.hpp"
#include "types/users/user.hpp"
#include "util/error.hpp"

namespace norvane::types {

/// Attribute filters of an event search; each list holds the accepted values and an empty list
/// does not filter.
struct GetEventsFilters {
  std::vector<std::string> EventState;
  std::vector<std::string> SegmentName;
  std::vector<std::string> DeviceAddr;
  std::vector<std::string> CircleID;
  std::vector<std::string> Q5DeviceType;
  std::vector<std::string> Q5DeviceID;
  std::vector<std::string> Q5DevicePortID;
  std::vector<std::string> Q5DeviceName;
  std::vector<std::string> Q5DevicePortName;
  /// Absent: no filter.
  std::optional<bool> Processed;
  friend bool operator==(const GetEventsFilters&, const GetEventsFilters&) = default;
};

struct GetEventsRequest {
  /// Time range in seconds since the Unix epoch.
  int64_t Begin = 0;
  int64_t End = 0;
  std::vector<EventType> EventTypes;
  /// Counted from 1.
  int Page = 0;
  int Count = 0;
  std::string OrderBy;
  std::string OrderType;
  /// The requesting user, set by the API from the session; restricts the result.
  std::optional<types::User> User;
  std::optional<GetEventsFilters> Filters;
  /// Keyset paging for exports: only events with a larger id, in id order, the first Count of
  /// them; Page and the order are ignored and no total is counted.
  std::optional<int64_t> AfterID;
};

/// The distinct values of each attribute among stored events.
struct FilterValues {
  std::vector<std::string> SegmentName;
  std::vector<std::string> DeviceAddr;
  std::vector<std::string> CircleID;
  std::vector<std::string> Q5DeviceType;
  std::vector<std::string> Q5DeviceID;
  std::vector<std::string> Q5DevicePortID;
  std::vector<std::string> Q5DeviceName;
  std::vector<std::string> Q5DevicePortName;
  friend bool operator==(const FilterValues&, const FilterValues&) = default;
};

/// Carries FilterValues' keys at the top level of its JSON object.
struct GetFilterValuesResponse : FilterValues {};

struct GetEventResponse {
  std::vector<EventPtr> Events;
  /// The requested page.
  int PageNumber = 0;
  /// All matching events.
  int Count = 0;
};

boost::json::object ToJson(const GetEventsFilters& filters);
Status FromJson(const boost::json::value& value, GetEventsFilters& out);
/// The user is written without its password, as every user document.
boost::json::object ToJson(const GetEventsRequest& request);
/// Reads the request a client sent. "user" is never taken from client JSON: the API sets it
/// from the session.
Status FromJson(const boost::json::value& value, GetEventsRequest& out);
boost::json::object ToJson(const FilterValues& values);
Status FromJson(const boost::json::value& value, FilterValues& out);
boost::json::object ToJson(const GetEventResponse& response);

}  // namespace norvane::types
