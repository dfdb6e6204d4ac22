/*
 * Tests the HTTP server over real loopback sockets and compares what comes back down to the
 * framing bytes. A test registers handlers on a Mux, hands it to the fixture's start, which
 * listens on a free port, and then connects clients to that port. The client keeps received bytes
 * in one buffer; its readers fill it from the socket until it holds what they look for, and
 * ReadResponse cuts one answer off the front, so bytes that follow stay for the next read.
 * Handlers run on other threads than the test body, so they report through promises and atomics.
 */
#include "server/internal/gateway/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pkg/base/log.h"
#include "server/pkg/base/task_testing.h"

namespace corvane::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts per wait, not per test: ReadMore starts a new 5 s with each poll, so a read that keeps
// getting bytes may take longer in total.
constexpr auto kWait = 5s;  // upper bound for anything a test waits for

// A plain TCP client on 127.0.0.1, so that the tests see the exact bytes.
class RawClient {
 public:
  // A failed connect is recorded with EXPECT because the ASSERT macros return from the function,
  // which a constructor does not allow.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { Close(); }
  // Resetting fd_ lets the destructor run after an explicit Close without closing the same number
  // twice; by then another thread may have been given that number for a new socket.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the client's output (half-close); reading goes on.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One send may take only part of the bytes, hence the loop. An error ends it quietly, since the
  // server may rightly have closed already; tests judge by what they read back.
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads more bytes into the buffer; false on EOF, error or time-out.
  bool ReadMore() {
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns false but leaves eof_ alone, so SawEOF can tell a closed connection from
    // one that is merely silent.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly end and -1 an error such as a reset; both count as the end of the
    // connection.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Everything read so far once it holds `needle` (or EOF / time-out came).
  std::string ReadUntil(std::string_view needle) {
    // Bytes left from earlier reads are searched first, so this can return without touching the
    // socket. Nothing is removed from the buffer, and a ReadResponse afterwards parses the same
    // bytes again.
    while (data_.find(needle) == std::string::npos && ReadMore()) {
    }
    return data_;
  }
  // The result includes bytes left in the buffer, so an empty string after ReadResponse proves
  // that nothing followed that response.
  std::string ReadToEOF() {
    while (ReadMore()) {
    }
    return data_;
  }
  [[nodiscard]] bool SawEOF() const { return eof_; }
  // Forgets what was read so far.
  void Clear() { data_.clear(); }

  // A status of 0 means that no complete header block arrived.
  struct Response {
    std::string head;  // status line and header fields
    int status = 0;
    std::string body;  // chunked bodies decoded
    bool chunked = false;
  };
  // Reads one whole response off the connection (the answer to a HEAD
  // request has no body, whatever its Content-Length says).
  Response ReadResponse(bool head = false) {
    // The body's extent is settled in this order: chunked coding, then Content-Length, then the
    // end of the connection. If the input ends early, the result holds what had been parsed by
    // then.
    Response r;
    ReadUntil("\r\n\r\n");
    std::size_t end = data_.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    // The head keeps the CRLF of its last field, so a check for a whole line such as "Allow:
    // POST\r\n" also matches when that line comes last. The erase takes the blank line as well.
    r.head = data_.substr(0, end + 2);
    data_.erase(0, end + 4);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(r.head.substr(9, 3));
    std::string lower;
    // Field names are case-insensitive, so the searches use a lower-cased copy while r.head keeps
    // the exact bytes for the tests. The cast matters because tolower is undefined for negative
    // values.
    for (char c : r.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      r.chunked = true;
      while (true) {
        ReadUntil("\r\n");
        std::size_t eol = data_.find("\r\n");
        if (eol == std::string::npos) return r;
        // Chunk sizes are hexadecimal: a size line of "12" announces 18 bytes.
        std::size_t size = std::stoul(data_.substr(0, eol), nullptr, 16);
        // A chunk takes up its size line, a CRLF, the data and another CRLF. For "9\r\ndata:
        // 1\n\n\r\n" eol is 1, so 1 + 2 + 9 + 2 = 14 bytes have to be there.
        while (data_.size() < eol + 2 + size + 2 && ReadMore()) {
        }
        if (size == 0) {
          // The closing chunk "0\r\n\r\n" is eol + 4 = 5 bytes. This counts on no trailer fields
          // following the zero size.
          data_.erase(0, eol + 4);
          return r;
        }
        r.body += data_.substr(eol + 2, size);
        data_.erase(0, eol + 2 + size + 2);
      }
    }
    std::size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) {
      // A 204, a 304, an answer to HEAD and an interim 1xx have no body, so waiting for the end of
      // the connection would hang on a kept-alive one. After a 100 the next call picks up the
      // final response.
      if (!head && r.status != 204 && r.status != 304 && r.status >= 200) {
        r.body = ReadToEOF();  // the body runs to the end of the connection
        data_.clear();
      }
      return r;
    }
    // "content-length: " is 16 characters long, so the number starts at cl + 16; stoul stops at
    // the CR behind it.
    std::size_t len = head ? 0 : std::stoul(lower.substr(cl + 16));
    while (data_.size() < len && ReadMore()) {
    }
    // If the connection ended before len bytes came, substr and the bounded erase just take the
    // shorter rest.
    r.body = data_.substr(0, len);
    data_.erase(0, std::min(len, data_.size()));
    return r;
  }

 private:
  int fd_ = -1;
  // Received but not yet consumed; it may already hold the start of the next response.
  std::string data_;
  bool eof_ = false;
};

// `extra` holds complete field lines, each with its own CRLF, as in "Connection: close\r\n"; the
// CRLF added last ends the header block.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A server on 127.0.0.1:0 with the routes the tests use.
class ServerTest : public ::testing::Test {
 protected:
  // Routes have to be registered before this, as the mux is moved into the server. Port 0 lets the
  // system choose, so test runs side by side do not collide. A failed ASSERT leaves only this
  // function, not the calling test.
  void start(Mux mux, Options opts = {}) {
    server_ = std::make_unique<Server>(std::move(mux), opts);
    auto r = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_NE(server_->Port(), 0);
  }
  // Shows what the server parsed out of a request. A missing query value or path value comes out
  // as nothing, which is why many expected bodies end in "q= id=".
  static Handler echo() {
    return [](Request& req, ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/plain");
      static_cast<void>(w.Write(req.method + " " + req.path + " body=[" + req.body + "] q=" + req.Query("agent_type") +
                                " id=" + req.PathValue("run_id")));
    };
  }
  std::unique_ptr<Server> server_;
};

// The requests share one connection, so each has to be consumed to its exact end or the next would
// be parsed from the wrong byte. The 404 and 405 answers must keep the connection open too.
TEST_F(ServerTest, RoutesOverTheWire) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("GET /ping", [](Request&, ResponseWriter& w) { static_cast<void>(w.Write("pong")); }));
  ASSERT_TRUE(mux.Handle("POST /debug/cancel/{run_id}", echo()));
  start(std::move(mux));

  // In the last case %20 reaches the handler as a space, in the path and in run_id, and the 43 in
  // its Content-Length is the length of that decoded echo text.
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string header;  // a line the head must hold
  } cases[] = {
      {get("/ping"), 200, "pong", "Content-Length: 4\r\n"},
      {"HEAD /ping HTTP/1.1\r\nHost: t\r\n\r\n", 200, "", "Content-Length: 4\r\n"},
      {"POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, "Method Not Allowed\n",
       "Allow: GET, HEAD\r\n"},
      {get("/nope"), 404, "404 page not found\n", "X-Content-Type-Options: nosniff\r\n"},
      {get("/debug/cancel/r1"), 405, "Method Not Allowed\n", "Allow: POST\r\n"},
      // curl -X POST with no body sends no Content-Length at all.
      {"POST /debug/cancel/r1?agent_type=mock-agent HTTP/1.1\r\nHost: t\r\n\r\n", 200,
       "POST /debug/cancel/r1 body=[] q=mock-agent id=r1", "Content-Type: text/plain\r\n"},
      {"POST /debug/cancel/r%202 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "POST /debug/cancel/r 2 body=[abc] q= id=r 2", "Content-Length: 43\r\n"},
  };
  // All on one kept-alive connection, then each on its own.
  RawClient shared(server_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    shared.Send(c.request);
    // The answer to HEAD announces "Content-Length: 4" but sends no bytes. Without the flag the
    // client would wait for four bytes and then take them from the next answer.
    auto r = shared.ReadResponse(c.request.starts_with("HEAD"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_THAT(r.head, HasSubstr(c.header));
    EXPECT_THAT(r.head, HasSubstr("Date: "));
    EXPECT_THAT(r.head, ::testing::Not(HasSubstr("Connection: close")));
  }
  EXPECT_FALSE(shared.SawEOF());
}

// The limits are small so that cases can sit right at the edge: 16 body bytes pass, 17 do not. The
// chunked case has no Content-Length to judge by; its chunks of hex 10 and 1 add up to 17 only as
// they come in.
TEST_F(ServerTest, BadRequestsAndLimits) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/echo", echo()));
  Options opts;
  opts.body_limit = 16;
  opts.header_limit = 1024;
  start(std::move(mux), opts);

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
    bool closes;
  } cases[] = {
      {"body at the limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "HTTP/1.1 200 OK", "POST /echo body=[0123456789abcdef] q= id=", false},
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
       "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large", true},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large", true},
      {"header block over the limit", get("/echo", "X-Big: " + std::string(2000, 'x') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", true},
      {"garbage", "BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", true},
      {"broken escape in the path", get("/ec%zzho"), "HTTP/1.1 400 Bad Request", "400 Bad Request", true},
      {"HTTP/1.0 gets one request per connection", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       "GET /echo body=[] q= id=", true},
      {"the client asks to close", get("/echo", "Connection: close\r\n"), "HTTP/1.1 200 OK",
       "GET /echo body=[] q= id=", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    client.Send(c.request);
    auto r = client.ReadResponse();
    EXPECT_THAT(r.head, StartsWith(c.status_line + "\r\n"));
    EXPECT_EQ(r.body, c.body);
    if (c.closes) {
      EXPECT_THAT(r.head, HasSubstr("Connection: close\r\n"));
      // The empty read shows that nothing follows the answer, and SawEOF that the server closed,
      // rather than the read running into kWait.
      EXPECT_EQ(client.ReadToEOF().size(), 0u);
      EXPECT_TRUE(client.SawEOF());
    } else {
      // A second request on the same connection proves that it was really kept open and that the
      // first body was consumed whole.
      client.Send(get("/echo"));
      EXPECT_EQ(client.ReadResponse().status, 200);
    }
  }
}

// 50 ms is far below kWait, so an end of the connection within the client's wait comes from the
// server's timer. The three clients stall before the first byte, inside the header block and
// between two requests. The first two get no answer at all, just the close.
TEST_F(ServerTest, SilentOrSlowClientsAreDroppedAfterTheReadTimeout) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/echo", echo()));
  Options opts;
  opts.read_timeout = std::chrono::milliseconds(50);
  start(std::move(mux), opts);

  RawClient silent(server_->Port());
  EXPECT_EQ(silent.ReadToEOF(), "");
  EXPECT_TRUE(silent.SawEOF());

  RawClient half(server_->Port());  // a request that never ends
  // The blank line that would end the header block is missing, so the server goes on waiting for
  // the rest.
  half.Send("GET /echo HTTP/1.1\r\nHost: t\r\n");
  EXPECT_EQ(half.ReadToEOF(), "");
  EXPECT_TRUE(half.SawEOF());

  RawClient idle(server_->Port());  // kept alive, then idle
  idle.Send(get("/echo"));
  EXPECT_EQ(idle.ReadResponse().status, 200);
  idle.ReadToEOF();
  EXPECT_TRUE(idle.SawEOF());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/echo", echo()));
  Options opts;
  opts.body_limit = 8;
  start(std::move(mux), opts);

  RawClient ok(server_->Port());
  ok.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(ok.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // ReadUntil left the interim response in the buffer; this takes it out so that the next
  // ReadResponse starts at the final one.
  auto interim = ok.ReadResponse();
  EXPECT_EQ(interim.status, 100);
  ok.Send("hello");
  auto r = ok.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /echo body=[hello] q= id=");

  // Too large: refused at once, no 100 and no waiting for the body.
  RawClient big(server_->Port());
  // Announces 9 bytes against a limit of 8 and never sends them, so an answer can only rest on the
  // header fields.
  big.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(big.ReadResponse().status, 413);
}

// The promise holds the handler between its first and second Flush, so the client can only see the
// first event early if Flush really sends it. The shared future can be copied into the handler.
TEST_F(ServerTest, StreamedResponseArrivesAsItIsFlushed) {
  std::promise<void> go_on;
  auto go_on_f = go_on.get_future().share();
  Mux mux;
  ASSERT_TRUE(mux.Handle("POST /stream", [go_on_f](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    static_cast<void>(w.Write("data: 1\n\n"));
    ASSERT_TRUE(w.Flush());
    EXPECT_TRUE(w.HeaderSent());
    go_on_f.wait_for(kWait);
    // Two writes before one Flush travel as a single chunk of 9 + 9 = 18 bytes, which the client
    // sees as size "12" in hex.
    static_cast<void>(w.Write("data: 2\n\n"));
    static_cast<void>(w.Write("data: 3\n\n"));
    ASSERT_TRUE(w.Flush());
    static_cast<void>(w.Write("tail"));  // sent with the end of the stream
  }));
  start(std::move(mux));

  RawClient client(server_->Port());
  client.Send("POST /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  // The first event is there while the handler still waits.
  std::string first = client.ReadUntil("data: 1\n\n\r\n");
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Type: text/event-stream\r\n"));
  // The blank line ends the header block, and the first chunk follows directly with its size line
  // "9".
  EXPECT_THAT(first, ::testing::EndsWith("\r\n\r\n9\r\ndata: 1\n\n\r\n"));
  go_on.set_value();
  std::string all = client.ReadUntil("\r\n0\r\n\r\n");
  EXPECT_THAT(all, ::testing::EndsWith("9\r\ndata: 1\n\n\r\n12\r\ndata: 2\n\ndata: 3\n\n\r\n4\r\ntail\r\n0\r\n\r\n"));

  // The connection serves the next request.
  client.Clear();
  // The answer can only be read if the stream ended with a proper closing chunk. A 404 will do,
  // since the route does not matter here.
  client.Send("POST /nothing HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().status, 404);
}

// HTTP/1.0 knows no chunked coding, so the body has no size lines and the close of the connection
// marks its end: the two writes arrive as plain "one two".
TEST_F(ServerTest, StreamToHTTP10ClientEndsWithTheConnection) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/stream", [](Request&, ResponseWriter& w) {
    static_cast<void>(w.Write("one "));
    ASSERT_TRUE(w.Flush());
    static_cast<void>(w.Write("two"));
  }));
  start(std::move(mux));
  RawClient client(server_->Port());
  client.Send("GET /stream HTTP/1.0\r\n\r\n");
  std::string all = client.ReadToEOF();
  EXPECT_THAT(all, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("chunked")));
  EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\none two"));
}

// The handler learns that the client went away twice over: its context ends
// (even while it writes nothing), and its writes fail. Nothing raises SIGPIPE.
TEST_F(ServerTest, ClientGoingAwayEndsTheHandlersContext) {
  std::promise<std::string> quiet_outcome;
  std::promise<std::string> busy_outcome;
  Mux mux;
  ASSERT_TRUE(mux.Handle("/quiet", [&](Request& req, ResponseWriter& w) {
    // Flush with nothing written still sends the header block. The client waits for it, and so
    // closes only once this handler is running.
    ASSERT_TRUE(w.Flush());
    bool ended = req.ctx.WaitFor(kWait);
    // Err is dereferenced only after WaitFor has reported the end of the context.
    quiet_outcome.set_value(ended ? req.ctx.Err()->text() : "still running");
  }));
  ASSERT_TRUE(mux.Handle("/busy", [&](Request& req, ResponseWriter& w) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    base::Result<> r;
    // One write would not do: after the peer closes, the kernel may still accept some data before
    // the reset comes back and a later Flush fails.
    while (std::chrono::steady_clock::now() < deadline) {
      static_cast<void>(w.Write(std::string(1024, 'x')));
      r = w.Flush();
      if (!r) break;
    }
    busy_outcome.set_value(r ? "no write failed" : "write failed; ctx done=" + std::to_string(req.ctx.Done()));
  }));
  start(std::move(mux));

  {
    RawClient client(server_->Port());
    client.Send(get("/quiet"));
    client.ReadUntil("\r\n\r\n");
  }  // closed here
  auto f = quiet_outcome.get_future();
  // Checked before get, which would block without limit if the handler never reported.
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");

  {
    RawClient client(server_->Port());
    client.Send(get("/busy"));
    client.ReadUntil("xxxx");
  }
  auto b = busy_outcome.get_future();
  ASSERT_EQ(b.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(b.get(), "write failed; ctx done=1");
}

// A client that ends its output after the request still gets the whole
// answer, then the end of the connection. The half-close ends the request's
// context, which a streaming handler may take as the end of its stream.
TEST_F(ServerTest, HalfClosingClientStillGetsTheAnswer) {
  std::promise<std::string> stream_ctx;
  Mux mux;
  ASSERT_TRUE(mux.Handle("GET /probe", [](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    static_cast<void>(w.Write("{}\n"));
  }));
  // Error ends its text with a line feed, which the expected body in the table has and this string
  // lacks.
  ASSERT_TRUE(
      mux.Handle("POST /execute", [](Request&, ResponseWriter& w) { Error(w, R"({"error":"invalid json"})", 400); }));
  ASSERT_TRUE(mux.Handle("POST /stream", [&](Request& req, ResponseWriter& w) {
    static_cast<void>(w.Write("data: 1\n\n"));
    static_cast<void>(w.Flush());
    // The half-close is what ends this wait. The event written afterwards must still reach the
    // client, which shows that the context ends while the output stays open.
    const bool ended = req.ctx.WaitFor(kWait);
    stream_ctx.set_value(ended ? req.ctx.Err()->text() : "still running");
    static_cast<void>(w.Write("data: last\n\n"));
  }));
  start(std::move(mux));

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"plain answer", get("/probe"), 200, "{}\n"},
      {"error answer to a request with a body",
       "POST /execute HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\nnot json", 400, "{\"error\":\"invalid json\"}\n"},
      {"stream", "POST /stream HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "data: 1\n\ndata: last\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    client.Send(c.request);
    // Sent right behind the request, so the end of input may reach the server before the handler
    // has even started.
    client.ShutdownWrite();
    auto r = client.ReadResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(client.ReadToEOF(), "");
    EXPECT_TRUE(client.SawEOF());
  }
  // The promise was fulfilled during the stream case; its shared state keeps the value until the
  // future is taken here.
  auto f = stream_ctx.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST_F(ServerTest, StopWhileStreamingEndsHandlersAndConnections) {
  std::atomic<bool> handler_saw_end{false};
  std::promise<void> streaming;
  Mux mux;
  ASSERT_TRUE(mux.Handle("/forever", [&](Request& req, ResponseWriter& w) {
    static_cast<void>(w.Write("tick"));
    ASSERT_TRUE(w.Flush());
    // Set after the Flush, so the test calls Stop while the response is under way.
    streaming.set_value();
    while (!req.ctx.WaitFor(10ms)) {
    }
    handler_saw_end = true;
  }));
  ASSERT_TRUE(mux.Handle("/ping", [](Request&, ResponseWriter& w) { static_cast<void>(w.Write("pong")); }));
  start(std::move(mux));
  const uint16_t port = server_->Port();

  RawClient stream(port);
  stream.Send(get("/forever"));
  ASSERT_EQ(streaming.get_future().wait_for(kWait), std::future_status::ready);
  RawClient idle(port);  // kept-alive, between requests
  idle.Send(get("/ping"));
  EXPECT_EQ(idle.ReadResponse().body, "pong");

  server_->Stop();  // returns once the handler has given up
  // Read straight after Stop without any wait, so it holds only if Stop really waited for the
  // handler to return.
  EXPECT_TRUE(handler_saw_end);
  stream.ReadToEOF();
  EXPECT_TRUE(stream.SawEOF());
  idle.ReadToEOF();
  EXPECT_TRUE(idle.SawEOF());
  server_->Stop();  // a second Stop does nothing

  // The port is free again.
  Server again(Mux{});
  // server_ still exists at this point, so it is Stop, not the destructor, that has to give the
  // port back.
  EXPECT_TRUE(again.Listen("127.0.0.1", port));
}

TEST_F(ServerTest, HandlersRunInParallel) {
  // Two requests that each wait for the other: only separate threads finish.
  std::promise<void> a_in, b_in;
  auto a_f = a_in.get_future().share();
  auto b_f = b_in.get_future().share();
  Mux mux;
  // Each handler reports itself first and then waits for the other. Run one after the other, the
  // first would wait out kWait and answer "a alone" or "b alone".
  ASSERT_TRUE(mux.Handle("/a", [&, b_f](Request&, ResponseWriter& w) {
    a_in.set_value();
    static_cast<void>(w.Write(b_f.wait_for(kWait) == std::future_status::ready ? "a ok" : "a alone"));
  }));
  ASSERT_TRUE(mux.Handle("/b", [&, a_f](Request&, ResponseWriter& w) {
    b_in.set_value();
    static_cast<void>(w.Write(a_f.wait_for(kWait) == std::future_status::ready ? "b ok" : "b alone"));
  }));
  start(std::move(mux));
  RawClient a(server_->Port()), b(server_->Port());
  a.Send(get("/a"));
  // Both requests go out before either answer is read, as neither answer can come without the
  // other request.
  b.Send(get("/b"));
  EXPECT_EQ(a.ReadResponse().body, "a ok");
  EXPECT_EQ(b.ReadResponse().body, "b ok");
}

TEST_F(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(mux.Handle("/ping", [](Request&, ResponseWriter& w) { static_cast<void>(w.Write("pong")); }));
  start(std::move(mux));
  base::ScopedCaptureLogger logs;
  RawClient bad(server_->Port());
  bad.Send(get("/throw"));
  // The client gets no bytes at all, not even a 500, only the end of the connection.
  EXPECT_EQ(bad.ReadToEOF(), "");
  RawClient good(server_->Port());
  good.Send(get("/ping"));
  EXPECT_EQ(good.ReadResponse().body, "pong");
  auto recs = logs.sink().Find("httpserver: handler failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(base::AttrText(recs[0], "err"), "boom");
}

// A request whose handler gets no task loses its connection; the server
// carries on.
TEST_F(ServerTest, RequestWithoutAHandlerTaskDropsOnlyItsConnection) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/ping", [](Request&, ResponseWriter& w) { static_cast<void>(w.Write("pong")); }));
  start(std::move(mux));
  base::ScopedCaptureLogger logs;
  {
    // The network task already runs from start, so the failure hits only the handler's task. The
    // client has to see its connection end inside this scope, because tasks can start again after
    // it.
    base::ScopedTaskStartFailure no_threads;
    RawClient refused(server_->Port());
    refused.Send(get("/ping"));
    EXPECT_EQ(refused.ReadToEOF(), "");
  }
  auto recs = logs.sink().Find("httpserver: handler not started");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(base::AttrText(recs[0], "err"), "Resource temporarily unavailable");
  RawClient good(server_->Port());
  good.Send(get("/ping"));
  EXPECT_EQ(good.ReadResponse().body, "pong");
}

TEST(Listen, WithoutANetworkTaskFailsAndLeavesNothingBehind) {
  Server server(Mux{});
  {
    base::ScopedTaskStartFailure no_threads;
    auto r = server.Listen("127.0.0.1", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "listen tcp 127.0.0.1:0: Resource temporarily unavailable");
  }
  // A failed Listen must leave no port behind and must not count as the server's one Listen, so
  // the call below can succeed on the same object.
  EXPECT_EQ(server.Port(), 0);
  auto again = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(again) << again.error().text();
  RawClient client(server.Port());
  client.Send(get("/none"));
  // The mux has no routes; a complete response with whatever status is enough to show that the
  // server answers.
  EXPECT_NE(client.ReadResponse().status, 0);
  server.Stop();
}

TEST(Listen, ReportsTakenPortAndBadHost) {
  Server first(Mux{});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  EXPECT_EQ(first.Addr(), "127.0.0.1:" + std::to_string(first.Port()));

  Server second(Mux{});
  auto r = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");

  // The first Listen succeeded, so this one is refused before it gets to an address, and its text
  // lacks the "listen tcp" prefix.
  auto again = first.Listen("127.0.0.1", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "httpserver: already listening");
}

}  // namespace
}  // namespace corvane::httpserver
