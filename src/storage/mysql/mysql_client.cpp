#include "storage/mysql/mysql_client.h"

#include <mysql.h>

#include <mutex>

namespace velmora {

void ensure_mysql_library() {
  // mysql_library_init is not thread-safe; mysql_init would call it implicitly on first use.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace velmora
