/*
 * Serves a registry through a real server on the loopback interface and compares what an HTTP
 * client gets, before and after an update.
 */
#include "server/internal/gateway/metrics/http_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/httpserver/server.h"
#include "server/internal/gateway/httpserver/testing/http_client.h"

namespace corvane::metrics {
namespace {

using ::testing::HasSubstr;

TEST(HTTPHandler, ServesTheRegistryAsItIsAtEachRequest) {
  Registry registry;
  auto& c = registry.NewCounterVec("demo_total", "Demo.", {"k"});
  // The quote in the label value must come back escaped in the body.
  c.WithLabelValues({"a\"b"}).Inc();
  httpserver::Mux mux;
  ASSERT_TRUE(mux.Handle("/metrics", HTTPHandler(registry)));
  httpserver::Server server(std::move(mux));
  // Port 0 lets the system choose a free port, so Port() is read after Listen.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/metrics";

  auto r = httpserver::testing::Request("GET", url);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.headers, HasSubstr("content-type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_EQ(r.body, "# HELP demo_total Demo.\n# TYPE demo_total counter\ndemo_total{k=\"a\\\"b\"} 1\n");
  // The handler holds a reference to the registry, so the second request sees 2.
  c.WithLabelValues({"a\"b"}).Inc();
  EXPECT_THAT(httpserver::testing::Request("GET", url).body, HasSubstr("} 2\n"));
}

}  // namespace
}  // namespace corvane::metrics
