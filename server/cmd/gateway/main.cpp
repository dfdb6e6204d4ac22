// corvane, the gateway daemon. For now it only reports its version.
#include <cstdio>

#include "server/cmd/gateway/version.h"

int main() {
  std::printf("corvane %s\n", corvane::gateway::kVersion);
  return 0;
}
