// Model discovery over the Agent Client Protocol: Hermes, Kimi, Kiro and
// Copilot tell their models only inside a session, so the program is started
// in its protocol mode, asked for a session in an empty directory, and
// killed once the session reply (or nothing) came. No prompt is sent.
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "server/pkg/agent/catalogue.h"
#include "server/pkg/base/queue.h"
#include "server/pkg/base/task.h"
#include "server/pkg/base/utf8.h"

namespace corvane::agent {

const ACPDiscoveryProvider kHermesDiscovery{
    "hermes", "vantrel-model-discovery", {"HERMES_YOLO_MODE=1"}, "vantrel-hermes-discovery-", {}};
const ACPDiscoveryProvider kKimiDiscovery{"kimi", "vantrel-model-discovery", {}, "vantrel-kimi-discovery-", {}};
// Without the permission switch the Kiro driver adds: no tool runs here.
const ACPDiscoveryProvider kKiroDiscovery{"kiro-cli", "vantrel-model-discovery", {}, "vantrel-kiro-discovery-", {}};
const ACPDiscoveryProvider kCopilotDiscovery{
    "copilot", "vantrel-model-discovery", {}, "vantrel-copilot-discovery-", {"--acp"}};

namespace {

using base::Json;

// A session reply with a long model list fits; the buffer starts smaller.
constexpr std::size_t kDiscoveryLineMax = std::size_t{4} << 20;

using Answer = base::Queue<std::vector<Model>>;

std::string requestLine(int id, std::string_view method, Json params) {
  Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  std::string line = base::WriteJSON(req);  // members in byte order
  line.push_back('\n');
  return line;
}

// Whether a line is the reply to "session/new" (id 2) with a result; the
// raw result then.
std::optional<std::string_view> sessionReply(std::string_view line) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  const Json* id = base::FindMember(*v, "id");
  if (id == nullptr || !(id->is_number_integer() && id->get<int64_t>() == 2)) return std::nullopt;
  return base::RawMemberOfValid(line, "result");
}

// The reader task: the first qualifying line gives the answer; the end of
// the output (or an interrupt) closes the queue without one. It owns its
// share of the child, so the caller never waits for it.
void readSessionReply(const std::shared_ptr<Child>& child, const std::shared_ptr<Answer>& answer) {
  LineReader lines([&child](char* buf, std::size_t n) { return child->ReadStdout(buf, n); }, kLineBufferStart,
                   kDiscoveryLineMax);
  for (;;) {
    auto next = lines.Next();
    if (!next || !*next) break;
    std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    if (auto result = sessionReply(line)) {
      (void)answer->TrySend(ParseACPSessionNewModels(*result));
      break;
    }
  }
  answer->Close();
}

// What one discovery made, undone in this order whatever exists: the
// directory, the child's input, the child (killed, its read interrupted so
// that a process still holding its output cannot keep the reader, then
// waited for), the context.
struct Exchange {
  std::shared_ptr<Child> child;
  std::string dir;
  base::CancelFunc cancel;

  ~Exchange() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    if (child && child->Started()) {
      child->CloseStdin();
      child->Kill();
      child->InterruptStdout();
      (void)child->Wait();
    }
    if (cancel) cancel();
  }
};

}  // namespace

std::vector<Model> DiscoverACPModels(const base::Context& ctx, std::string_view executable_path,
                                     const ACPDiscoveryProvider& provider) {
  const std::string program(executable_path.empty() ? provider.default_bin : executable_path);
  auto found = LookPath(program);
  if (!found) return {};
  const CatalogueLimits limits = CurrentCatalogueLimits();

  Exchange ex;
  auto [dctx, cancel] = base::WithTimeout(ctx, limits.acp);
  ex.cancel = cancel;

  Command cmd;
  cmd.program = *found;
  cmd.args = provider.acp_args.empty() ? std::vector<std::string>{"acp"} : provider.acp_args;
  if (!provider.extra_env.empty()) {
    std::vector<std::string> env = CurrentEnviron();
    env.insert(env.end(), provider.extra_env.begin(), provider.extra_env.end());
    cmd.env = std::move(env);
  }
  ex.child = std::make_shared<Child>(std::move(cmd));  // standard error: the null device
  if (!ex.child->StdinPipe() || !ex.child->StdoutPipe()) return {};
  if (!ex.child->Start(dctx, StopPlan{.pipe_grace = kProbePipeGrace})) return {};

  Json init = {{"protocolVersion", 1},
               {"clientInfo", {{"name", std::string(provider.client_name)}, {"version", "0.1.0"}}},
               {"clientCapabilities", Json::object()}};
  if (!ex.child->WriteStdin(requestLine(1, "initialize", std::move(init)))) return {};

  // Made while the program starts up; nothing has been read yet.
  std::string tmpl = SystemTempDir() + "/" + std::string(provider.tmpdir_prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  ex.dir = tmpl;

  Json session = {{"cwd", ex.dir}, {"mcpServers", Json::array()}};
  if (!ex.child->WriteStdin(requestLine(2, "session/new", std::move(session)))) return {};

  auto answer = std::make_shared<Answer>(1);
  if (!base::Go([child = ex.child, answer] { readSessionReply(child, answer); })) return {};

  auto [wait_ctx, stop_waiting] = base::WithTimeout(dctx, limits.acp_reply);
  auto got = answer->Receive(wait_ctx);
  stop_waiting();
  return got ? std::move(*got) : std::vector<Model>{};
}

std::vector<Model> ParseACPSessionNewModels(std::string_view raw_result) {
  auto doc = base::ParseJSON(raw_result);
  if (!doc) return {};
  struct Info {
    std::string model_id, model_id_snake, name;
  };
  auto readList = [](const Json* list, std::vector<Info>& out) {
    if (list == nullptr) return true;
    for (const Json& e : *list) {
      RecordReader r(e);
      Info info;
      r.String("modelId", info.model_id);
      r.String("model_id", info.model_id_snake);
      r.String("name", info.name);
      if (!r.Ok()) return false;
      out.push_back(std::move(info));
    }
    return true;
  };
  // A typed decode: a member of the wrong kind spoils the whole result.
  RecordReader top(*doc);
  std::vector<Info> available, available_snake;
  std::string current, current_snake;
  if (const Json* models = top.Object("models")) {
    RecordReader m(*models);
    const bool ok =
        readList(m.Array("availableModels"), available) && readList(m.Array("available_models"), available_snake);
    m.String("currentModelId", current);
    m.String("current_model_id", current_snake);
    if (!ok || !m.Ok()) return {};
  }
  if (!top.Ok()) return {};

  const std::vector<Info>& entries = available.empty() ? available_snake : available;
  std::string current_id(base::TrimSpace(current));
  if (current_id.empty()) current_id = std::string(base::TrimSpace(current_snake));
  std::vector<Model> out;
  std::set<std::string, std::less<>> seen;
  for (const Info& e : entries) {
    std::string id(base::TrimSpace(e.model_id));
    if (id.empty()) id = std::string(base::TrimSpace(e.model_id_snake));
    if (id.empty() || !seen.insert(id).second) continue;
    Model model;
    model.Label = ACPModelLabel(e.name, id);
    if (const std::size_t colon = id.find(':'); colon != std::string::npos && colon >= 1) {
      model.Provider = id.substr(0, colon);
    }
    model.Default = id == current_id;
    model.ID = std::move(id);
    out.push_back(std::move(model));
  }
  return out;
}

std::string ACPModelLabel(std::string_view name, std::string_view id) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || base::EqualFold(trimmed, "unknown")) return std::string(id);
  return std::string(trimmed);
}

}  // namespace corvane::agent
