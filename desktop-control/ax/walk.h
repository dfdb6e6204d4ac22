// The depth-first walk that turns an accessibility tree into snapshot nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop-control/ax/readers.h"

namespace ostrevel::ax {

// Walks `element` and its descendants in pre-order into `b`, under the node
// limit (`b.counter` against maxNodes) and the depth limit, and returns the
// id of the node made for `element`, or none when the limits allow none.
// A node at depth maxDepth - 1 still reads its children but gets none; after
// each child the walk stops once the counter has reached maxNodes. The walk
// keeps its own stack, so a deep or cyclic tree (an AXChildren that points
// back up) costs heap, never the thread's stack.
[[nodiscard]] std::optional<std::string> walkAX(Platform& p, const ElementRef& element,
                                                const std::optional<std::string>& parentId, std::int64_t depth,
                                                std::int64_t siblingIdx, std::int64_t maxNodes, std::int64_t maxDepth,
                                                NodeBuilder& b);

}  // namespace ostrevel::ax
