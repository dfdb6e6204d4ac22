/*
 * Checks the gateway metrics through the exposition text and through single values. The tests on
 * the process-wide registry depend on its state: one expects it untouched or reset, the other
 * resets it before and after its own updates. The scripted session uses a registry of its own and
 * so is independent of both.
 */
#include "server/internal/gateway/metrics/metrics.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::metrics {
namespace {

// What a scrape right after start-up shows (tests that touch the process
// registry leave it reset, which is the same state).
TEST(DefaultMetrics, RegisteredAtStartWithScalarsAtZero) {
  // The five vectors have no series yet and are left out whole, HELP and TYPE lines included.
  // Families are sorted by name, so reconnects comes before ws although it was registered later.
  EXPECT_EQ(DefaultRegistry().WriteText(),
            "# HELP gateway_reconnects_total Total number of WebSocket reconnection attempts.\n"
            "# TYPE gateway_reconnects_total counter\n"
            "gateway_reconnects_total 0\n"
            "# HELP gateway_ws_connected Whether the gateway is connected to agent-service (1=yes, 0=no).\n"
            "# TYPE gateway_ws_connected gauge\n"
            "gateway_ws_connected 0\n");
}

TEST(DefaultMetrics, FreeFunctionsRecordOnTheProcessRegistry) {
  // Starts from zero, whatever ran earlier in this process; the counters below are compared with
  // exact values.
  DefaultRegistry().ResetForTest();
  RecordRunComplete("failed", "ws");
  RecordError("run_failed");
  RecordMessageSent("runtime:heartbeat");
  RecordMessageReceived("runtime:ping");
  SetActiveRuns("lark", 3);
  WSConnected().Set(1);
  ReconnectsTotal().Inc();

  Registry& r = DefaultRegistry();
  EXPECT_EQ(r.Value("gateway_runs_total", {"failed", "ws"}), 1);
  EXPECT_EQ(r.Value("gateway_errors_total", {"run_failed"}), 1);
  EXPECT_EQ(r.Value("gateway_messages_sent_total", {"runtime:heartbeat"}), 1);
  EXPECT_EQ(r.Value("gateway_messages_received_total", {"runtime:ping"}), 1);
  EXPECT_EQ(r.Value("gateway_active_runs", {"lark"}), 3);
  EXPECT_EQ(r.Value("gateway_ws_connected"), 1);
  EXPECT_EQ(r.Value("gateway_reconnects_total"), 1);

  // Leaves the state that RegisteredAtStartWithScalarsAtZero expects, in case it runs afterwards.
  DefaultRegistry().ResetForTest();
  // A reset removes the series of a vector, so the lookup finds nothing, while a plain gauge stays
  // and reads 0.
  EXPECT_EQ(r.Value("gateway_runs_total", {"failed", "ws"}), std::nullopt);
  EXPECT_EQ(r.Value("gateway_ws_connected"), 0);
}

// A session of a gateway, as the run manager and the WebSocket client drive
// the metrics, and the exposition a scrape then reads.
TEST(GatewayMetrics, ExpositionAfterScriptedSession) {
  // Declared before the metrics, which hold references into it.
  Registry r;
  GatewayMetrics m(r);

  m.WSConnected.Set(1);
  m.RecordMessageSent("runtime:register");
  m.RecordMessageReceived("runtime:run_dispatch");
  m.SetActiveRuns("ws", 1);
  m.RecordMessageReceived("runtime:run_dispatch");
  // Overwrites the 1 set above; a gauge keeps its last value.
  m.SetActiveRuns("ws", 2);
  m.SetActiveRuns("lark", 3);  // the table's size, all sources together
  // Three calls with one type share a single series, which ends at 3.
  for (int i = 0; i < 3; ++i) m.RecordMessageSent("runtime:run_message");
  m.RecordRunComplete("completed", "ws");
  m.RecordMessageSent("runtime:run_complete");
  // Changes the "ws" series alone; "lark" stays at 3 until its own update below.
  m.SetActiveRuns("ws", 2);
  m.RecordRunComplete("failed", "ws");
  m.RecordError("run_failed");
  m.RecordMessageSent("runtime:run_fail");
  m.SetActiveRuns("ws", 1);
  m.RecordRunComplete("timeout", "lark");
  // The series remains in the output with the value 0, as setting a gauge to zero does not remove
  // it.
  m.SetActiveRuns("lark", 0);
  // An empty status is an ordinary label value with a series of its own, shown as status="".
  m.RecordRunComplete("", "wecom");
  m.RecordMessageReceived("runtime:something_new");  // unhandled types count too
  m.RecordError("invalid_frame");
  m.RecordError("ws_read_timeout");
  m.WSConnected.Set(0);
  m.ReconnectsTotal.Inc();
  m.ReconnectsTotal.Inc();
  m.RecordMessageSent("runtime:heartbeat");

  // Labels are written in name order, so source precedes status although the calls pass status
  // first. Series are sorted by those values: lark, wecom, then ws with completed before failed.
  // The last updates leave "lark" at 0 and "ws" at 1.
  EXPECT_EQ(r.WriteText(),
            R"(# HELP gateway_active_runs Current number of in-flight runs, by source channel.
# TYPE gateway_active_runs gauge
gateway_active_runs{source="lark"} 0
gateway_active_runs{source="ws"} 1
# HELP gateway_errors_total Total number of errors, by error code.
# TYPE gateway_errors_total counter
gateway_errors_total{code="invalid_frame"} 1
gateway_errors_total{code="run_failed"} 1
gateway_errors_total{code="ws_read_timeout"} 1
# HELP gateway_messages_received_total Total number of WebSocket messages received, by type.
# TYPE gateway_messages_received_total counter
gateway_messages_received_total{type="runtime:run_dispatch"} 2
gateway_messages_received_total{type="runtime:something_new"} 1
# HELP gateway_messages_sent_total Total number of WebSocket messages sent, by type.
# TYPE gateway_messages_sent_total counter
gateway_messages_sent_total{type="runtime:heartbeat"} 1
gateway_messages_sent_total{type="runtime:register"} 1
gateway_messages_sent_total{type="runtime:run_complete"} 1
gateway_messages_sent_total{type="runtime:run_fail"} 1
gateway_messages_sent_total{type="runtime:run_message"} 3
# HELP gateway_reconnects_total Total number of WebSocket reconnection attempts.
# TYPE gateway_reconnects_total counter
gateway_reconnects_total 2
# HELP gateway_runs_total Total number of runs completed, by status and source.
# TYPE gateway_runs_total counter
gateway_runs_total{source="lark",status="timeout"} 1
gateway_runs_total{source="wecom",status=""} 1
gateway_runs_total{source="ws",status="completed"} 1
gateway_runs_total{source="ws",status="failed"} 1
# HELP gateway_ws_connected Whether the gateway is connected to agent-service (1=yes, 0=no).
# TYPE gateway_ws_connected gauge
gateway_ws_connected 0
)");
}

}  // namespace
}  // namespace corvane::metrics
