// The runtime identity and the process's own environment.
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "server/internal/gateway/config/config.h"
#include "server/internal/gateway/config/config_internal.h"

namespace corvane::config {
namespace {

std::optional<std::string> processHostname() {
  // The buffer is zeroed and its last byte is kept from gethostname, so the text ends in a null
  // even if the name was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// Returns addresses in the order the system lists them, loopback included; localIPv4 does the
// filtering. A failed call gives an empty list, which later reads as "unknown".
std::vector<IPAddress> processInterfaceAddresses() {
  std::vector<IPAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface that has no address, and its family must not be read then.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  env.lookup = [](std::string_view name) -> std::string {
    // A string_view need not end in a null, which getenv requires, hence the temporary string. An
    // unset variable and an empty one both come out as "".
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  env.cgroup_path = "/proc/self/cgroup";
  env.hostname = processHostname;
  env.interface_addresses = processInterfaceAddresses;
  return env;
}

namespace internal {

// Returns the id from the first line that has one. Every failure, from an empty path to a read
// error, gives nullopt, so the caller falls back instead of failing.
std::optional<std::string> containerID(const std::string& cgroup_path) {
  if (cgroup_path.empty()) return std::nullopt;
  std::ifstream in(cgroup_path, std::ios::binary);
  if (!in) return std::nullopt;
  // /proc files report a size of 0, so read to the end rather than by size.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;

  std::string_view rest = data;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // "12:memory:/docker/<64 characters>" splits at "/" into
    // "12:memory:", "docker", "<id>".
    size_t first = line.find('/');
    if (first != std::string_view::npos) {
      std::string_view after = line.substr(first + 1);
      size_t second = after.find('/');
      // "docker" must be the whole first path component. "/kubepods/docker/<id>" does not match,
      // and neither does "/system.slice/docker-<id>.scope".
      if (second != std::string_view::npos && after.substr(0, second) == "docker") {
        std::string_view id = after.substr(second + 1);
        // Cuts off a nested path: "<id>/nested" leaves the id. Without a further slash, find gives
        // npos and the whole rest is kept.
        id = id.substr(0, id.find('/'));
        // Only the length is tested, not the characters. A carriage return at the end makes it 65
        // and the line is passed over.
        if (id.size() == 64) return std::string(id);
      }
    }
    // Checked after the line was examined, so a last line without a newline still counts.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> localIPv4(const std::vector<IPAddress>& addrs) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const IPAddress& ip : addrs) {
    const uint8_t* v4 = nullptr;
    if (ip.size() == 4) {
      v4 = ip.data();
    } else if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
      v4 = ip.data() + 12;
    } else {
      continue;  // IPv6, loopback or not, or no IP address at all
    }
    if (v4[0] == 127) continue;
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return std::nullopt;
}

// A container id is used alone. Otherwise host and address are joined, with "unknown" for either
// missing part, so the result is never empty.
std::string runtimeIdentity(const Environment& env) {
  if (auto id = containerID(env.cgroup_path)) return *id;
  // Calling an empty std::function would throw, so a missing hook is treated like a hook without
  // an answer.
  std::optional<std::string> host = env.hostname ? env.hostname() : std::nullopt;
  if (host && host->empty()) host.reset();
  std::optional<std::string> ip =
      localIPv4(env.interface_addresses ? env.interface_addresses() : std::vector<IPAddress>{});
  return fmt::format("{}::{}", host.value_or("unknown"), ip.value_or("unknown"));
}

}  // namespace internal
}  // namespace corvane::config
