#pragma once

#include <chrono>
#include <string>
#include <string_view>

/// The process's Prometheus series, served at "/metrics". One registry for the whole process,
/// made on first use; the recording functions are safe from any thread and cheap enough for the
/// hot paths (atomic updates; a labelled series is looked up once per thread and label set).
///
/// Labels never carry addresses, user names, passwords or tokens: routes are templates, devices
/// are named by their kind only.
namespace norvane::metrics {

using Seconds = std::chrono::duration<double>;

/// The text exposition of every series, with the process figures read at this moment.
std::string Expose();

// Monitoring.
/// One monitoring cycle ended after running for `took`.
void CycleFinished(Seconds took);
/// A cycle of the timer started `lag` after it was due.
void CycleStarted(Seconds lag);
/// One poll of a device tree, labelled by the top-level device's kind.
void PollFinished(std::string_view kind, Seconds took);
/// A device ("device") or segment ("segment") changed to `state`.
void StateChanged(std::string_view object, std::string_view state);
/// A state-change event of that object kind was stored.
void EventStored(std::string_view object);

/// Why an event did not reach a reader.
enum class DropReason {
  kQueueFull,       // the monitoring controller's queue had no room
  kConsumerSlow,    // a consumer's queue stayed full for its whole write wait
  kConsumerClosed,  // the consumer was closed already
};
void EventDropped(DropReason reason);

// Database pool.
/// A connection was handed out after waiting `waited` (opening it included).
void DbConnectionAcquired(Seconds waited);
void DbConnectionReleased();
/// No connection came free before the statement's deadline.
void DbAcquireTimedOut();
/// Connections opened (+1) or closed (-1), idle and in use together.
void DbConnectionsOpen(int delta);

// HTTP.
/// One answered request; `route` is the matched route template, empty when none matched.
void HttpRequestAnswered(std::string_view method, std::string_view route, int status, Seconds took);

// WebSocket event streams.
void WebSocketStreamOpened();
void WebSocketStreamClosed();

/// Counts one open event stream for as long as it lives.
class OpenWebSocketStream {
 public:
  OpenWebSocketStream() { WebSocketStreamOpened(); }
  ~OpenWebSocketStream() { WebSocketStreamClosed(); }
  OpenWebSocketStream(const OpenWebSocketStream&) = delete;
  OpenWebSocketStream& operator=(const OpenWebSocketStream&) = delete;
};

// Controllers.
/// A request to a controller failed. `operation`: "login", "scheme", "command"; `kind`:
/// "address" (unusable address), "transport" (unreachable, timed out, answer too long),
/// "unauthorized" (401), "status" (another unexpected status), "malformed" (an answer that
/// does not read), "unsupported" (a command the controller does not take).
void ControllerError(std::string_view operation, std::string_view kind);

}  // namespace norvane::metrics
