#include "server/pkg/base/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace corvane::base {

std::string NewUUID() {
  // The generator is not safe to share; one per thread, seeded from the system.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace corvane::base
