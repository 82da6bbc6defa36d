/*
 * Keeps every Prometheus series of the process in one Series object, created on the first call to
 * Get and never freed, and records events through one function per kind of event. Unlabelled
 * series are built once and held as references. Labelled ones come from their family through a
 * per-thread cache, keyed by the family and a label key that Key builds. Expose collects the
 * registry together with the families from CollectProcess and renders them as Prometheus text.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <memory>
#include <sstream>
#include <unordered_map>

#include "metrics/process_collector.hpp"

namespace norvane::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using Buckets = Histogram::BucketBoundaries;

// Bucket bounds are upper limits in seconds, and the library adds a +Inf bucket, so a 12 s cycle
// is still counted, only in +Inf.
const Buckets kCycleBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const Buckets kPollBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
const Buckets kWaitBuckets{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
// An alarm reset answers after up to about 5 s of polling.
const Buckets kHttpBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Members are initialised in declaration order: registry comes first so every builder registers
// into a constructed registry, and events_dropped comes before the three counters taken from it;
// reordering the fields would break either.
struct Series {
  prometheus::Registry registry;

  Histogram& cycle_duration =
      BuildHistogram()
          .Name("norvane_monitoring_cycle_duration_seconds")
          .Help("Time one monitoring cycle took: forcing the polls, the segment and the rule pass")
          .Register(registry)
          .Add({}, kCycleBuckets);
  Histogram& cycle_lag = BuildHistogram()
                             .Name("norvane_monitoring_cycle_lag_seconds")
                             .Help("How late a timer cycle of monitoring started after it was due")
                             .Register(registry)
                             .Add({}, kCycleBuckets);
  Gauge& last_cycle = BuildGauge()
                          .Name("norvane_monitoring_last_cycle_timestamp_seconds")
                          .Help("Unix time at which the last monitoring cycle ended")
                          .Register(registry)
                          .Add({});
  Family<Histogram>& poll_duration =
      BuildHistogram()
          .Name("norvane_monitoring_poll_duration_seconds")
          .Help("Time one poll of a device tree took, by the top-level device's kind")
          .Register(registry);
  Family<Counter>& state_changes = BuildCounter()
                                       .Name("norvane_state_changes_total")
                                       .Help("State changes of devices and segments, by new state")
                                       .Register(registry);
  Family<Counter>& events_stored = BuildCounter()
                                       .Name("norvane_events_stored_total")
                                       .Help("State-change events stored in the database")
                                       .Register(registry);
  Family<Counter>& events_dropped = BuildCounter()
                                        .Name("norvane_events_dropped_total")
                                        .Help("Events that did not reach a reader, by reason")
                                        .Register(registry);
  // The drop reasons form a fixed set, so their series are made up front and EventDropped needs no
  // cache.
  Counter& dropped_queue_full = events_dropped.Add({{"reason", "queue_full"}});
  Counter& dropped_consumer_slow = events_dropped.Add({{"reason", "consumer_slow"}});
  Counter& dropped_consumer_closed = events_dropped.Add({{"reason", "consumer_closed"}});

  Gauge& db_in_use = BuildGauge()
                         .Name("norvane_db_connections_in_use")
                         .Help("Database connections handed out right now")
                         .Register(registry)
                         .Add({});
  Gauge& db_open = BuildGauge()
                       .Name("norvane_db_connections_open")
                       .Help("Database connections open right now, idle and in use")
                       .Register(registry)
                       .Add({});
  Histogram& db_wait = BuildHistogram()
                           .Name("norvane_db_connection_wait_seconds")
                           .Help("Time a statement waited for a database connection")
                           .Register(registry)
                           .Add({}, kWaitBuckets);
  Counter& db_wait_timeouts = BuildCounter()
                                  .Name("norvane_db_connection_wait_timeouts_total")
                                  .Help(
                                      "Statements whose deadline passed while waiting for a "
                                      "database connection")
                                  .Register(registry)
                                  .Add({});

  Family<Counter>& http_requests = BuildCounter()
                                       .Name("norvane_http_requests_total")
                                       .Help("Answered HTTP requests by route template and status")
                                       .Register(registry);
  Family<Histogram>& http_duration =
      BuildHistogram()
          .Name("norvane_http_request_duration_seconds")
          .Help("Time from a request's arrival to its answer, by route template")
          .Register(registry);

  Gauge& ws_open = BuildGauge()
                       .Name("norvane_websocket_streams")
                       .Help("WebSocket event streams open right now")
                       .Register(registry)
                       .Add({});
  Counter& ws_opened = BuildCounter()
                           .Name("norvane_websocket_streams_opened_total")
                           .Help("WebSocket event streams opened")
                           .Register(registry)
                           .Add({});

  Family<Counter>& controller_errors = BuildCounter()
                                           .Name("norvane_controller_errors_total")
                                           .Help("Failed requests to alarm controllers")
                                           .Register(registry);

  // Creating both object series at start exports them at 0 before the first stored event, so rate
  // queries see them from the beginning.
  Series() {
    for (auto object : {"device", "segment"}) events_stored.Add({{"object", object}});
  }
};

Series& Get() {
  // Never destroyed: threads that outlive main's return may still record.
  static Series* series = new Series();
  return *series;
}

// Each thread keeps the labelled series it used, so the family's lock is taken once per thread
// and label set rather than on every update.
template <class T, class MakeLabels>
T& Cached(Family<T>& family, const std::string& key, MakeLabels&& labels) {
  // The outer map is keyed by the family's address, so equal keys in different families don't
  // collide; the cached pointers stay valid because this file never removes a series.
  thread_local std::unordered_map<const void*, std::unordered_map<std::string, T*>> cache;
  auto& slot = cache[&family][key];
  // Only the first use on a thread for a given key calls labels, which takes the family's lock
  // inside Add; Add with a label set that already exists returns the same series, so threads
  // caching the same key share one series.
  if (!slot) slot = &labels(family);
  return *slot;
}

// Each part is followed by a zero byte, so parts can't run together: ("ab","c") gives "ab\0c\0"
// while ("a","bc") gives "a\0bc\0".
std::string Key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto part : parts) {
    key.append(part);
    key.push_back('\0');
  }
  return key;
}

}  // namespace

std::string Expose() {
  // Process figures are read fresh on each scrape and appended after the registry's families.
  auto families = Get().registry.Collect();
  for (auto& family : CollectProcess()) families.push_back(std::move(family));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

void CycleFinished(Seconds took) {
  auto& s = Get();
  s.cycle_duration.Observe(took.count());
  s.last_cycle.SetToCurrentTime();
}

void CycleStarted(Seconds lag) {
  // A cycle that starts early has a negative lag; it is recorded as 0 so the histogram's sum never
  // decreases.
  Get().cycle_lag.Observe(std::max(0.0, lag.count()));
}

void PollFinished(std::string_view kind, Seconds took) {
  auto& s = Get();
  // A single label needs no separator, so kind itself is the cache key.
  Cached(s.poll_duration, std::string(kind), [&](auto& f) -> Histogram& {
    return f.Add({{"kind", std::string(kind)}}, kPollBuckets);
  }).Observe(took.count());
}

void StateChanged(std::string_view object, std::string_view state) {
  auto& s = Get();
  Cached(s.state_changes, Key({object, state}), [&](auto& f) -> Counter& {
    return f.Add({{"object", std::string(object)}, {"state", std::string(state)}});
  }).Increment();
}

void EventStored(std::string_view object) {
  auto& s = Get();
  Cached(s.events_stored, std::string(object), [&](auto& f) -> Counter& {
    return f.Add({{"object", std::string(object)}});
  }).Increment();
}

void EventDropped(DropReason reason) {
  auto& s = Get();
  switch (reason) {
    case DropReason::kQueueFull:
      // Returning the void Increment call ends the function in each case; a value outside the enum
      // records nothing.
      return s.dropped_queue_full.Increment();
    case DropReason::kConsumerSlow:
      return s.dropped_consumer_slow.Increment();
    case DropReason::kConsumerClosed:
      return s.dropped_consumer_closed.Increment();
  }
}

void DbConnectionAcquired(Seconds waited) {
  auto& s = Get();
  // The in-use gauge goes up on hand-out and down in DbConnectionReleased; the two calls must stay
  // paired or the gauge drifts.
  s.db_in_use.Increment();
  s.db_wait.Observe(waited.count());
}

void DbConnectionReleased() {
  Get().db_in_use.Decrement();
}

void DbAcquireTimedOut() {
  Get().db_wait_timeouts.Increment();
}

void DbConnectionsOpen(int delta) {
  // A negative delta lowers the gauge: -1 on close undoes +1 on open.
  Get().db_open.Increment(delta);
}

void HttpRequestAnswered(std::string_view method, std::string_view route, int status,
                         Seconds took) {
  auto& s = Get();
  // Paths that match no route are counted together: their number is unbounded.
  if (route.empty()) route = "unmatched";
  // The status becomes label text, so 404 gives "404"; the counter's key includes it, while the
  // duration histogram is split by method and route only.
  const std::string code = std::to_string(status);
  Cached(s.http_requests, Key({method, route, code}), [&](auto& f) -> Counter& {
    return f.Add(
        {{"method", std::string(method)}, {"route", std::string(route)}, {"status", code}});
  }).Increment();
  Cached(s.http_duration, Key({method, route}), [&](auto& f) -> Histogram& {
    return f.Add({{"method", std::string(method)}, {"route", std::string(route)}}, kHttpBuckets);
  }).Observe(took.count());
}

void WebSocketStreamOpened() {
  auto& s = Get();
  // The gauge follows the streams open now, while the counter only grows, so the rate of openings
  // stays visible after streams close.
  s.ws_open.Increment();
  s.ws_opened.Increment();
}

void WebSocketStreamClosed() {
  Get().ws_open.Decrement();
}

void ControllerError(std::string_view operation, std::string_view kind) {
  auto& s = Get();
  // Each distinct pair of operation and kind gets its own counter on first use and is cached per
  // thread from then on.
  Cached(s.controller_errors, Key({operation, kind}), [&](auto& f) -> Counter& {
    return f.Add({{"operation", std::string(operation)}, {"kind", std::string(kind)}});
  }).Increment();
}

}  // namespace norvane::metrics
