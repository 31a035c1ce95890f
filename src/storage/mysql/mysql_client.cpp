#include "storage/mysql/mysql_client.h"

#include <mysql.h>

#include <mutex>

namespace velmora {

bool ensure_mysql_library() {
  // mysql_library_init is not thread-safe; mysql_init would call it implicitly on first use.
  static std::mutex mutex;
  static bool initialised = false;
  std::lock_guard lock(mutex);
  if (!initialised) initialised = mysql_library_init(0, nullptr, nullptr) == 0;
  return initialised;
}

}  // namespace velmora
