/*
 * Keeps backends by agent type behind a shared mutex and carries run ids in contexts. Writers lock
 * exclusively, readers share, and the lock ends with each method. Backends are handed out as
 * shared pointers, so a caller can go on using one after it was replaced or removed.
 */
#include "server/internal/gateway/router/router.h"

#include <mutex>

#include "server/pkg/base/quote.h"

namespace corvane::router {

namespace {
// The key belongs to this file alone: a value stored under any other key, even
// one of the same name, is not a run id.
const base::ContextKey<std::string> kRunIDKey("run_id");
}  // namespace

BackendPtr Router::Add(const std::string& agent_type, BackendPtr backend) {
  std::unique_lock lock(mu_);
  // The map gets a copy, so `backend` is still whole for the exchange below when the type is
  // already taken.
  auto [it, inserted] = backends_.try_emplace(agent_type, backend);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(backend));
}

BackendPtr Router::Remove(const std::string& agent_type) {
  std::unique_lock lock(mu_);
  auto it = backends_.find(agent_type);
  if (it == backends_.end()) return nullptr;
  // Moved out first, because erase destroys the entry.
  BackendPtr removed = std::move(it->second);
  backends_.erase(it);
  return removed;
}

BackendPtr Router::Get(std::string_view agent_type) const {
  std::shared_lock lock(mu_);
  auto it = backends_.find(agent_type);
  return it == backends_.end() ? nullptr : it->second;
}

base::Result<BackendPtr> Router::Resolve(std::string_view agent_type) const {
  // Get has released the lock by the time the error text is built. A null pointer stored under the
  // type counts as missing too.
  if (BackendPtr b = Get(agent_type)) return b;
  return base::Fail(base::ErrorCode::kNotFound, "unsupported_agent_type: {}", base::Quote(agent_type));
}

std::vector<std::string> Router::Types() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> types;
  types.reserve(backends_.size());
  for (const auto& [type, backend] : backends_) types.push_back(type);
  return types;
}

std::map<std::string, BackendMeta> Router::Metas() const {
  std::shared_lock lock(mu_);
  std::map<std::string, BackendMeta> metas;
  for (const auto& [type, backend] : backends_) metas.emplace(type, backend->Meta());
  return metas;
}

base::Context WithRunID(const base::Context& ctx, std::string run_id) {
  return base::WithValue(ctx, kRunIDKey, std::move(run_id));
}

std::string RunIDFromContext(const base::Context& ctx) {
  // The lookup goes by this file's key; the id is returned as a copy, so it does not depend on the
  // context's lifetime.
  const std::string* id = ctx.Value(kRunIDKey);
  return id == nullptr ? std::string() : *id;
}

}  // namespace corvane::router
