// The operations behind the live event stream: the consumer of a connection, the check of its
// session before each event and the event as the connection's user may see it.

#include <boost/json/value.hpp>

#include "api/api_processor.hpp"
#include "api/log_fields.hpp"
#include "types/devices/device_json.hpp"

namespace norvane::api {

types::EventsConsumerPtr ApiProcessor::CreateWebSocketConsumer(std::function<void()> on_queued) {
  // The stream's writer never waits on the queue, so a client that stopped reading must not
  // hold the producers back event after event.
  auto consumer = types::NewEventsConsumer(
      types::EventsConsumerOptions{.OnQueued = std::move(on_queued), .DropWhileStalled = true});
  if (monitoring_) monitoring_->AddConsumer(consumer);
  if (segments_) segments_->AddConsumer(consumer);
  return consumer;
}

void ApiProcessor::DeleteWebSocketConsumer(const types::EventsConsumerPtr& consumer) {
  if (!consumer) return;
  // Unregistered first, so no producer writes to a consumer that is already closed.
  if (monitoring_) monitoring_->RemoveConsumer(consumer->Uid());
  if (segments_) segments_->RemoveConsumer(consumer->Uid());
  consumer->Close();
}

ApiStatus ApiProcessor::RefreshStreamSession(types::Session& session) {
  if (auto valid = ValidateSession(session); !valid) return valid;
  // A stream outlives many requests: rights narrowed or a user disabled since the connection
  // was made apply from the next event on, as they would to the next request.
  auto user = ReadUserForSession(session.UserID);
  if (!user) {
    logger_->Error("unable to get user from storage",
                   With(session.Fields(), {{"error", user.error()}}));
    return Fail(ErrUnauthorized);
  }
  if (!*user || !(*user)->Enabled) {
    logger_->Warn(*user ? "user is not active" : "user not found", session.Fields());
    return Fail(ErrUnauthorized);
  }
  session.User = std::move(**user);
  session.User->Hash.clear();
  return {};
}

ApiResult<types::WebSocketEvent> ApiProcessor::ProcessWebSocketEvent(const types::Session& session,
                                                                     const types::Event& event) {
  types::WebSocketEvent record = event.ToWebSocketEvent();
  if (record.Type == types::event_types::kDeviceState) {
    auto device = GetDevice(session, record.ObjectID);
    if (!device) return Fail(device.error());
    record.Object = std::make_shared<const boost::json::value>(types::DeviceToJson(**device));
  } else if (record.Type == types::event_types::kSegmentState) {
    auto segment = GetSegment(session, record.ObjectID);
    if (!segment) return Fail(segment.error());
    record.Object = std::make_shared<const boost::json::value>(types::ToJson(*segment));
  }
  return record;
}

}  // namespace norvane::api
