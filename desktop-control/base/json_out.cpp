/*
 * Writes a JSON value as compact text after a separate pass over its numbers, because the library
 * reports bad UTF-8 by throwing but lets a non-finite number through.
 */
#include "desktop-control/base/json_out.h"

#include <cmath>
#include <vector>

namespace ostrevel::base {

namespace {

// Iterative, so a deep value cannot exhaust the stack here.
bool allNumbersFinite(const json& root) {
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
    if (v->is_structured()) {
      for (const json& child : *v) pending.push_back(&child);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> toCompactJson(const json& value) {
  if (!allNumbersFinite(value)) return std::nullopt;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing or dropping bytes, and the
    // catch turns that into an empty result.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace ostrevel::base
