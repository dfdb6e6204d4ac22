// The plain half of the Beast connection and the dialer.
#include <mutex>

#include "server/internal/gateway/wecomchannel/conn_impl.h"

namespace corvane::wecomchannel {

namespace internal {

// The guard is taken before the thread starts, because run() returns as soon as an io_context has
// no work, and no dial has posted any yet.
IoThread::IoThread() : work_(net::make_work_guard(io)) {
  thread_ = std::thread([this] { io.run(); });
}

IoThread::~IoThread() {
  work_.reset();
  // stop() makes run() return without draining the queue; handlers still queued are destroyed with
  // io.
  io.stop();
  if (thread_.get_id() == std::this_thread::get_id()) {  // not expected: the owner is never a handler
    thread_.detach();
  } else {
    // Members are destroyed after this body, so the join keeps io alive until run() has left it.
    thread_.join();
  }
}

using PlainConn = BeastConn<beast::tcp_stream>;

base::Result<std::shared_ptr<WsConn>> DialPlain(const std::shared_ptr<IoThread>& io, const base::Context& ctx,
                                                const wsdial::Target& t, const Header& header,
                                                base::Clock::duration limit) {
  Strand strand = net::make_strand(io->io);
  auto c = std::make_shared<PlainConn>(strand);
  return FinishDial<beast::tcp_stream>(std::move(c), ctx, t, header, limit, nullptr);
}

}  // namespace internal

namespace {

class WSDialer final : public Dialer {
 public:
  explicit WSDialer(base::Clock::duration limit) : limit_(limit) {}

  base::Result<std::shared_ptr<WsConn>> DialContext(const base::Context& ctx, const std::string& url,
                                                    const Header& header) override {
    auto t = wsdial::ParseTarget(url);
    if (!t) return base::Fail(t.error());
    // An already ended context fails here, before the thread or the TLS context is created.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    std::shared_ptr<internal::IoThread> io;
    std::shared_ptr<wsdial::TlsContext> tls;
    {
      // The lock covers only the lazy creation and the copying of both pointers. The dial blocks
      // for a whole handshake, so it runs unlocked and several dials can overlap.
      std::lock_guard lock(mu_);
      if (!io_) io_ = std::make_shared<internal::IoThread>();
      io = io_;
      if (t->tls && !tls_) tls_ = wsdial::NewTlsContext("wecom_ws");
      tls = tls_;
    }
    if (t->tls) return internal::DialTLS(io, *tls, ctx, *t, header, limit_);
    return internal::DialPlain(io, ctx, *t, header, limit_);
  }

 private:
  const base::Clock::duration limit_;
  std::mutex mu_;
  std::shared_ptr<wsdial::TlsContext> tls_;  // guarded by mu_
  // Last, so it goes first: the connections' handlers go with it.
  std::shared_ptr<internal::IoThread> io_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Dialer> NewWSDialer(base::Clock::duration handshake_timeout) {
  return std::make_shared<WSDialer>(handshake_timeout);
}

}  // namespace corvane::wecomchannel
