/*
 * Writes a WebSocketEvent as a JSON object with snake_case keys; the time goes through
 * jsonio::TimeValue and an absent Object becomes JSON null.
 */
#include "types/events/websocket_event.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace norvane::types {

boost::json::object ToJson(const WebSocketEvent& e) {
  boost::json::object o;
  o["id"] = e.ID;
  o["time"] = jsonio::TimeValue(e.Time);
  o["type"] = e.Type;
  o["state"] = e.State;
  o["message"] = e.Message;
  o["object_type"] = e.ObjectType;
  o["object_id"] = e.ObjectID;
  o["object"] = e.Object ? *e.Object : boost::json::value(nullptr);
  o["category"] = e.Category;
  return o;
}

}  // namespace norvane::types
