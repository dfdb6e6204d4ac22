/*
 * Turns an element and its descendants into JSON nodes kept in the builder, depth first and
 * without recursion. walkAX holds a stack of frames: enter numbers one element, reads its
 * attributes and lists its children, and the loop then either enters the next child or finishes
 * the frame on top. A finished node is stored and its id passed to the parent frame, so ids are
 * handed out parent first while nodes are stored children first.
 */
#include "desktop-control/ax/walk.h"

#include <vector>

namespace ostrevel::ax {

namespace {

// One element being walked: its node so far and the children still to visit.
struct Frame {
  std::string id;
  std::int64_t depth = 0;
  json node;
  std::vector<ElementRef> children;
  // Index of the next child to visit; setting it to children.size() drops the remaining ones.
  std::size_t next = 0;
  // Ids of the finished children, in visiting order; a child that the limits kept out leaves no
  // entry.
  json childIds = json::array();
};

// Takes the element's id and makes its node, reading its attributes in the
// one fixed order (the last read is AXChildren).
Frame enter(Platform& p, const ElementRef& element, const std::optional<std::string>& parentId, std::int64_t depth,
            std::int64_t siblingIdx, NodeBuilder& b) {
  Frame f;
  // Taken before any child is entered, so that the children can name it as parentId.
  f.id = b.nextId();
  f.depth = depth;
  const auto role = axStringAttr(p, element, "AXRole");
  const auto subrole = axStringAttr(p, element, "AXSubrole");
  const auto identifier = axStringAttr(p, element, "AXIdentifier");
  json node = {{"id", f.id},
               {"role", axRoleToNeutral(role)},
               {"states", collectStates(p, element)},
               {"siblingIndex", siblingIdx}};
  if (parentId) node["parentId"] = *parentId;
  // A title that is present wins, and AXLabel is then not read at all.
  if (auto title = axStringAttr(p, element, "AXTitle")) {
    node["name"] = truncateA11yString(*title);
  } else if (auto label = axStringAttr(p, element, "AXLabel")) {
    node["name"] = truncateA11yString(*label);
  }
  if (auto value = axValueAsString(p, element)) node["value"] = truncateA11yString(*value);
  if (auto description = axStringAttr(p, element, "AXDescription"))
    node["description"] = truncateA11yString(*description);
  if (auto bounds = axBounds(p, element)) node["bounds"] = std::move(*bounds);
  const auto selectedText = axStringAttr(p, element, "AXSelectedText");
  auto selectedRange = axRangeAttr(p, element, "AXSelectedTextRange");
  if (role || subrole || identifier || selectedText || selectedRange) {
    json mac = json::object();
    if (role) mac["axRole"] = *role;
    if (subrole) mac["axSubrole"] = *subrole;
    if (identifier) mac["axIdentifier"] = *identifier;
    if (selectedText) mac["selectedText"] = truncateA11yString(*selectedText);
    if (selectedRange) mac["selectedTextRange"] = std::move(*selectedRange);
    node["raw"] = {{"mac", std::move(mac)}};
    // An absent subrole compares unequal to the text, so the key is either true or missing, never
    // false.
    if (subrole == "AXSecureTextField") node["isSecureField"] = true;
  }
  f.children = axChildren(p, element);
  f.node = std::move(node);
  return f;
}

}  // namespace

std::optional<std::string> walkAX(Platform& p, const ElementRef& element, const std::optional<std::string>& parentId,
                                  std::int64_t depth, std::int64_t siblingIdx, std::int64_t maxNodes,
                                  std::int64_t maxDepth, NodeBuilder& b) {
  // Reads the live counter at each call. With maxDepth 1, a start at depth 0 is allowed and its
  // children at depth 1 are not.
  const auto allowed = [&](std::int64_t d) { return b.counter < maxNodes && d < maxDepth; };
  if (!allowed(depth)) return std::nullopt;
  std::vector<Frame> stack;
  stack.push_back(enter(p, element, parentId, depth, siblingIdx, b));
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const std::size_t i = top.next++;
      if (allowed(top.depth + 1)) {
        // The child is built completely before the push, because push_back may move the frames and
        // leave `top` dangling.
        Frame child = enter(p, top.children[i], top.id, top.depth + 1, static_cast<std::int64_t>(i), b);
        stack.push_back(std::move(child));
      } else if (b.counter >= maxNodes) {
        // A full counter ends this frame's visits at once, whereas a child refused for its depth
        // is merely stepped over.
        top.next = top.children.size();
      }
      continue;
    }
    // All children visited: the node is stored after its descendants.
    Frame done = std::move(stack.back());
    // The frame was moved out first, since popping destroys it and brings the parent to the top.
    stack.pop_back();
    if (!done.childIds.empty()) done.node["childIds"] = std::move(done.childIds);
    b.elements[done.id] = std::move(done.node);
    if (stack.empty()) return done.id;
    Frame& parent = stack.back();
    parent.childIds.push_back(done.id);
    if (b.counter >= maxNodes) parent.next = parent.children.size();
  }
}

}  // namespace ostrevel::ax
