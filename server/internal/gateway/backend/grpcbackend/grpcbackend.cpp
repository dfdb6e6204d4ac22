#include "server/internal/gateway/backend/grpcbackend/grpcbackend.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "server/internal/gateway/backend/grpcbackend/connection.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"
#include "server/pkg/proto/runtime/codec.h"

namespace corvane::grpcbackend {

namespace {

base::Logger log() { return base::DefaultLogger(); }

// Whether every string of `m`, nested messages and map keys included, is
// UTF-8. The protobuf runtime sends such a string anyway (with a log line);
// the service's encoding refuses it, so the call is refused here.
bool stringsAreUTF8(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); i++) {
          if (!base::IsValidUTF8(refl->GetRepeatedStringReference(m, f, i, &scratch))) return false;
        }
      } else if (!base::IsValidUTF8(refl->GetStringReference(m, f, &scratch))) {
        return false;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); i++) {
          if (!stringsAreUTF8(refl->GetRepeatedMessage(m, f, i))) return false;
        }
      } else if (!stringsAreUTF8(refl->GetMessage(m, f))) {
        return false;
      }
    }
  }
  return true;
}

base::Error marshalError() {
  return base::Error(base::ErrorCode::kOther,
                     "rpc error: code = Internal desc = grpc: error while marshaling: "
                     "string field contains invalid UTF-8");
}

agent::Message agentMessageFromProto(const pb::AgentMessage& m) {
  agent::Message out;
  out.Type = m.type();
  out.Content = m.content();
  out.Tool = m.tool();
  out.CallID = m.call_id();
  out.Input = runtime::StructToJson(m.input());
  out.Output = m.output();
  out.Status = m.status();
  out.Level = m.level();
  out.SessionID = m.session_id();
  out.Extra = runtime::StructToJson(m.extra());
  return out;
}

agent::Result agentResultFromProto(const pb::AgentResult& r) {
  agent::Result out;
  out.Status = r.status();
  out.Output = r.output();
  out.Error = r.error();
  out.DurationMs = r.duration_ms();
  out.SessionID = r.session_id();
  for (const auto& [model, u] : r.usage()) {
    out.Usage[model] =
        agent::TokenUsage{u.input_tokens(), u.output_tokens(), u.cache_read_tokens(), u.cache_write_tokens()};
  }
  out.Extra = runtime::StructToJson(r.extra());
  return out;
}

// One Execute call: the stub (which keeps the channel alive for the call,
// even after the connection has been released), the call's own completion
// queue, its context and the reader. The asynchronous reader is used so that
// a call that cannot be opened (no connection, a context already ended) is
// told apart from a stream that fails later. Members are destroyed in
// reverse order: the reader, the cancellation hook and the call's context,
// then the queue, which Shutdown has drained by then.
struct RunCall {
  RunCall(const base::Context& ctx, std::shared_ptr<Stub> s) : stub(std::move(s)), call(ctx) {}
  RunCall(const RunCall&) = delete;
  RunCall& operator=(const RunCall&) = delete;
  ~RunCall() { Shutdown(); }

  // Waits for the one operation in flight; whether it succeeded.
  bool Await() {
    void* tag = nullptr;
    bool ok = false;
    return cq.Next(&tag, &ok) && ok;
  }
  // Reads the call's status; the call must have no operation in flight.
  grpc::Status Finish() {
    grpc::Status status;
    reader->Finish(&status, this);
    (void)Await();
    return status;
  }
  void Shutdown() {
    if (shut_down) return;
    shut_down = true;
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  std::shared_ptr<Stub> stub;
  grpc::CompletionQueue cq;
  bool shut_down = false;
  BoundCall call;
  std::unique_ptr<grpc::ClientAsyncReader<pb::ExecuteEvent>> reader;
};

// The producer of one run: reads events until a result, an error event, a
// failed read or the end of the run's context, and sends exactly one result.
void drainStream(const base::Context& ctx, RunCall& run, const agent::Session& session) {
  agent::Result result;
  bool end_call = true;  // the call is still open and has to be ended
  pb::ExecuteEvent ev;
  for (;;) {
    ev.Clear();
    run.reader->Read(&ev, &run);
    if (!run.Await()) {
      const grpc::Status status = run.Finish();
      end_call = false;
      if (EndedByContext(ctx, status)) {
        result.Status = "cancelled";
      } else {
        result.Status = "failed";
        // A stream that ends cleanly without a result: "stream ended: EOF".
        result.Error = fmt::format("stream ended: {}", status.ok() ? "EOF" : StatusError(status).text());
      }
      break;
    }
    if (ev.event_case() == pb::ExecuteEvent::kMessage) {
      // Waits while the queue is full; gives up only when the run ends.
      if (!session.Messages->Send(ctx, agentMessageFromProto(ev.message()))) {
        result.Status = "cancelled";
        break;
      }
      continue;
    }
    if (ev.event_case() == pb::ExecuteEvent::kResult) {
      result = agentResultFromProto(ev.result());
      break;
    }
    if (ev.event_case() == pb::ExecuteEvent::kError) {
      result.Status = "failed";
      result.Error = fmt::format("{}: {}", ev.error().code(), ev.error().message());
      break;
    }
    // An event with nothing set carries nothing.
  }
  (void)session.Result->TrySend(std::move(result));
  if (end_call) {
    // What the server sends after the result is not read.
    run.call.TryCancel();
    (void)run.Finish();
  }
  run.Shutdown();
  session.Result->Close();
  session.Messages->Close();
}

}  // namespace

Backend::Backend(std::string agent_type, std::string version, std::string addr, std::shared_ptr<Connection> conn)
    : agent_type_(std::move(agent_type)), version_(std::move(version)), addr_(std::move(addr)), conn_(std::move(conn)) {
  // A connection released already gives a backend that is closed from the
  // start.
  if (!conn_->Acquire()) closed_ = true;
}

Backend::~Backend() {
  if (!closed_.exchange(true)) conn_->Release();
}

base::Result<> Backend::Close() {
  if (closed_.exchange(true)) return base::Fail(ClosingError());
  conn_->Release();
  return {};
}

base::Result<> Backend::Cancel(const base::Context& ctx, const router::CancelOpts& opts) {
  auto stub = closed_ ? nullptr : conn_->stub();
  if (!stub) return base::Fail(ClosingError());
  pb::CancelRequest req;
  req.set_run_id(router::RunIDFromContext(ctx));
  req.set_session_id(opts.SessionID);
  req.set_reason(opts.Reason);
  if (!stringsAreUTF8(req)) return base::Fail(marshalError());
  pb::CancelResponse resp;
  BoundCall call(ctx);
  const grpc::Status status = stub->Cancel(call.get(), req, &resp);
  if (!status.ok()) return base::Fail(StatusError(ctx, status));
  return {};
}

base::Result<agent::Session> Backend::Execute(const base::Context& ctx, const pb::ExecuteParams& params) {
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Error::Wrapped(fmt::format("grpcbackend: execute: {}", e.text()), e));
  };

  pb::ExecuteRequest req;
  req.set_run_id(router::RunIDFromContext(ctx));
  req.set_agent_type(agent_type_);
  *req.mutable_params() = params;

  // Prompts and MCP settings may hold secrets: the request is described by
  // its ids and sizes, never written out.
  const bool utf8 = stringsAreUTF8(req);
  std::vector<base::Attr> attrs = {
      {"addr", addr_},
      {"run_id", req.run_id()},
      {"agent_type", req.agent_type()},
      {"agent_id", params.agent_id()},
      {"session_id", params.session_id()},
      {"query_bytes", params.query().size()},
      {"attachments", params.attachments_size()},
      {"request_bytes", req.ByteSizeLong()},
  };
  if (!utf8) attrs.emplace_back("marshal_err", "string field contains invalid UTF-8");
  log().Log(base::Level::kInfo, "grpcbackend: execute request", std::move(attrs));
  if (!utf8) return fail(marshalError());

  auto stub = closed_ ? nullptr : conn_->stub();
  if (!stub) return fail(ClosingError());

  // The cancellation hook is in place before the call starts, so a run
  // cancelled while the call opens still ends it.
  auto run = std::make_shared<RunCall>(ctx, stub);
  run->reader = stub->PrepareAsyncExecute(run->call.get(), req, &run->cq);
  // Waits, as opening a stream does, until the request is on its way; a call
  // that fails here (no connection to be had, the context ended) never
  // started.
  run->reader->StartCall(run.get());
  if (!run->Await()) {
    const grpc::Status status = run->Finish();
    run->Shutdown();
    return fail(StatusError(ctx, status));
  }

  agent::Session session = agent::Session::Make(kMessageQueueCapacity);
  if (auto started = base::Go([ctx, run, session] { drainStream(ctx, *run, session); }); !started) {
    // The stream is open: end it before giving up on the run.
    run->call.TryCancel();
    (void)run->Finish();
    run->Shutdown();
    return fail(base::Error::Wrapped(fmt::format("start stream reader: {}", started.error().text()), started.error()));
  }
  return session;
}

base::Result<BackendMap> Discover(const base::Context& ctx, const std::string& addr, bool insecure) {
  auto channel = Dial(ctx, addr, insecure);
  if (!channel) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("grpcbackend: dial {}: {}", addr, channel.error().text()), channel.error()));
  }
  // This function holds the connection's first share until the backends
  // hold theirs.
  auto conn = std::make_shared<Connection>(std::move(*channel));

  pb::ProbeResponse resp;
  {
    BoundCall call(ctx);
    const grpc::Status status = conn->stub()->Probe(call.get(), pb::ProbeRequest(), &resp);
    if (!status.ok()) {
      conn->Release();
      const base::Error err = StatusError(ctx, status);
      return base::Fail(base::Error::Wrapped(fmt::format("grpcbackend: probe {}: {}", addr, err.text()), err));
    }
  }

  BackendMap backends;
  std::vector<std::string> available;
  for (const auto& info : resp.agents()) {
    available.push_back(info.agent_type());
    if (info.status() != "ready") {
      log().Info("grpcbackend: skipping non-ready agent",
                 {{"agent_type", info.agent_type()}, {"status", info.status()}});
      continue;
    }
    // A later entry of the same type replaces the earlier one, whose share
    // goes back as it is destroyed.
    backends[info.agent_type()] = std::make_shared<Backend>(info.agent_type(), info.version(), addr, conn);
    log().Info("grpcbackend: discovered", {{"agent_type", info.agent_type()}, {"addr", addr}});
  }
  conn->Release();
  if (backends.empty()) {
    return base::Fail(base::ErrorCode::kNotFound, "grpcbackend: no ready agents on {} (available: [{}])", addr,
                      fmt::join(available, " "));
  }
  return backends;
}

std::map<std::string, router::BackendPtr> ProbeSource(const base::Context& ctx, const config::BackendSource& source,
                                                      bool grpc_insecure) {
  auto found = Discover(ctx, source.Addr, grpc_insecure);
  if (!found) {
    log().Error("gateway: gRPC discovery failed", {{"addr", source.Addr}, {"err", found.error()}});
    return {};
  }
  std::map<std::string, router::BackendPtr> out;
  for (auto& [type, backend] : *found) {
    log().Info("gateway: gRPC backend ready", {{"agent_type", type}, {"addr", source.Addr}});
    out.emplace(type, std::move(backend));
  }
  return out;
}

}  // namespace corvane::grpcbackend
