/*
 * Splits the path at slashes into views of the input, resolves them on a stack of kept elements,
 * and joins what is left at the end.
 */
#include "server/pkg/base/path.h"

#include <vector>

namespace corvane::base {

std::string CleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> kept;
  while (!p.empty()) {
    const std::size_t at = p.find('/');
    std::string_view elem = p.substr(0, at);
    p = at == std::string_view::npos ? std::string_view() : p.substr(at + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another: "../../a" keeps both, while "a/../.." pops "a"
      // and then keeps one.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace corvane::base
