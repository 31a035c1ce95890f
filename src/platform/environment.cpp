#include "platform/environment.h"

#include <unistd.h>

namespace velmora {

std::vector<std::string> capture_process_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace velmora
