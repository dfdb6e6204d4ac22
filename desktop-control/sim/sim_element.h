// What the simulator's element references hold; for the simulator's own files.
#pragma once

#include <cstdint>
#include <string>

#include "desktop-control/platform/platform.h"

namespace ostrevel::sim {

struct SimElement final : platform::ElementObject {
  SimElement(std::int32_t p, std::string i, bool sw) : pid(p), id(std::move(i)), systemWide(sw) {}
  const std::int32_t pid;
  const std::string id;
  const bool systemWide;
};

inline const SimElement* simElement(const platform::ElementRef& e) { return dynamic_cast<const SimElement*>(e.get()); }

}  // namespace ostrevel::sim
