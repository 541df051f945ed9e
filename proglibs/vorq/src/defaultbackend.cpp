#include "defaultbackend.hpp"

#include <cstdlib>
#include <cstring>

#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq::detail {

std::shared_ptr<Backend> MakeDefaultBackend() {
  const char* choice = std::getenv("VORQ_BACKEND");
  if (choice != nullptr && std::strcmp(choice, "inprocess") == 0) return MakeInProcessBackend();
  return MakeSocketBackend();
}

}  // namespace kov::proglibs::vorq::detail
