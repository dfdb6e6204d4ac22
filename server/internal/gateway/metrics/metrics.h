// The gateway's metrics and the operations that record them.
//
// The process-wide set lives on DefaultRegistry() and is registered before
// main runs, so "/metrics" shows gateway_ws_connected and
// gateway_reconnects_total as 0 from the first scrape; the labelled vectors
// show a series only after its first update. Every function here is safe from
// any thread and takes no lock of the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/internal/gateway/metrics/registry.h"

namespace corvane::metrics {

// The seven gateway metrics on one registry, registered in this order:
//   gateway_ws_connected             gauge
//   gateway_active_runs              gauge vector   (source)
//   gateway_runs_total               counter vector (status, source)
//   gateway_errors_total             counter vector (code)
//   gateway_reconnects_total         counter
//   gateway_messages_sent_total      counter vector (type)
//   gateway_messages_received_total  counter vector (type)
// Tests that want a clean slate make their own Registry and GatewayMetrics.
class GatewayMetrics {
 public:
  explicit GatewayMetrics(Registry& registry);

  Gauge& WSConnected;
  GaugeVec& ActiveRuns;
  CounterVec& RunsTotal;
  CounterVec& ErrorsTotal;
  Counter& ReconnectsTotal;
  CounterVec& MessagesSent;
  CounterVec& MessagesReceived;

  // gateway_runs_total{status, source} + 1. The status is used as the backend
  // reported it, the empty one included.
  void RecordRunComplete(std::string_view status, std::string_view source);
  // gateway_errors_total{code} + 1.
  void RecordError(std::string_view code);
  // gateway_messages_sent_total{type} + 1.
  void RecordMessageSent(std::string_view message_type);
  // gateway_messages_received_total{type} + 1.
  void RecordMessageReceived(std::string_view message_type);
  // gateway_active_runs{source} = table_size. The run manager passes the size
  // of its whole run table, all sources together, so another source's series
  // keeps the value of its own last update.
  void SetActiveRuns(std::string_view source, int64_t table_size);
};

// The process-wide registry and the gateway metrics on it.
[[nodiscard]] Registry& DefaultRegistry();
[[nodiscard]] GatewayMetrics& Default();

// The operations above on Default().
void RecordRunComplete(std::string_view status, std::string_view source);
void RecordError(std::string_view code);
void RecordMessageSent(std::string_view message_type);
void RecordMessageReceived(std::string_view message_type);
void SetActiveRuns(std::string_view source, int64_t table_size);

// The metrics used directly, on Default(): WSConnected().Set(1),
// ActiveRuns().WithLabelValues({"ws"}).Set(2), ReconnectsTotal().Inc().
[[nodiscard]] inline Gauge& WSConnected() { return Default().WSConnected; }
[[nodiscard]] inline GaugeVec& ActiveRuns() { return Default().ActiveRuns; }
[[nodiscard]] inline CounterVec& RunsTotal() { return Default().RunsTotal; }
[[nodiscard]] inline CounterVec& ErrorsTotal() { return Default().ErrorsTotal; }
[[nodiscard]] inline Counter& ReconnectsTotal() { return Default().ReconnectsTotal; }
[[nodiscard]] inline CounterVec& MessagesSent() { return Default().MessagesSent; }
[[nodiscard]] inline CounterVec& MessagesReceived() { return Default().MessagesReceived; }

}  // namespace corvane::metrics
