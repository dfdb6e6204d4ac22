/*
 * Creates the gateway's metrics on a registry and records events on them. The free functions
 * forward to one process-wide GatewayMetrics, which is built on DefaultRegistry() at its first
 * use, and a static initializer makes that use happen at start-up. Recording goes through
 * references into the registry, so there is no other copy of the values.
 */
#include "server/internal/gateway/metrics/metrics.h"

namespace corvane::metrics {

// The members refer to metrics owned by `r`, which must outlive this object. A second
// GatewayMetrics on the same registry would abort the process, because the names are already
// taken.
GatewayMetrics::GatewayMetrics(Registry& r)
    : WSConnected(
          r.NewGauge("gateway_ws_connected", "Whether the gateway is connected to agent-service (1=yes, 0=no).")),
      ActiveRuns(
          r.NewGaugeVec("gateway_active_runs", "Current number of in-flight runs, by source channel.", {"source"})),
      RunsTotal(r.NewCounterVec("gateway_runs_total", "Total number of runs completed, by status and source.",
                                {"status", "source"})),
      ErrorsTotal(r.NewCounterVec("gateway_errors_total", "Total number of errors, by error code.", {"code"})),
      ReconnectsTotal(r.NewCounter("gateway_reconnects_total", "Total number of WebSocket reconnection attempts.")),
      MessagesSent(r.NewCounterVec("gateway_messages_sent_total", "Total number of WebSocket messages sent, by type.",
                                   {"type"})),
      MessagesReceived(r.NewCounterVec("gateway_messages_received_total",
                                       "Total number of WebSocket messages received, by type.", {"type"})) {}

void GatewayMetrics::RecordRunComplete(std::string_view status, std::string_view source) {
  // Values go by position, in the order the labels were registered: status first, then source.
  // Swapped arguments would not be noticed.
  RunsTotal.WithLabelValues({status, source}).Inc();
}

void GatewayMetrics::RecordError(std::string_view code) { ErrorsTotal.WithLabelValues({code}).Inc(); }

void GatewayMetrics::RecordMessageSent(std::string_view message_type) {
  MessagesSent.WithLabelValues({message_type}).Inc();
}

void GatewayMetrics::RecordMessageReceived(std::string_view message_type) {
  MessagesReceived.WithLabelValues({message_type}).Inc();
}

void GatewayMetrics::SetActiveRuns(std::string_view source, int64_t table_size) {
  // Replaces the value instead of adding to it, so a missed update is made good by the next one
  // for that source.
  ActiveRuns.WithLabelValues({source}).Set(static_cast<double>(table_size));
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: threads may record during exit
  return *r;
}

GatewayMetrics& Default() {
  // A function-local static is built once, even when threads race for the first call. That matters
  // here, since registering twice aborts.
  static GatewayMetrics* m = new GatewayMetrics(DefaultRegistry());
  return *m;
}

namespace {
// Registers the metrics before main, so the first scrape already has them.
[[maybe_unused]] const bool kRegistered = (static_cast<void>(Default()), true);
}  // namespace

void RecordRunComplete(std::string_view status, std::string_view source) {
  Default().RecordRunComplete(status, source);
}
void RecordError(std::string_view code) { Default().RecordError(code); }
void RecordMessageSent(std::string_view message_type) { Default().RecordMessageSent(message_type); }
void RecordMessageReceived(std::string_view message_type) { Default().RecordMessageReceived(message_type); }
void SetActiveRuns(std::string_view source, int64_t table_size) { Default().SetActiveRuns(source, table_size); }

}  // namespace corvane::metrics
