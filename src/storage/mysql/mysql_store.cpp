// Placeholder until the MySQL backend lands: keeps the core linkable.
#include "storage/mysql/mysql_store.h"

namespace velmora {

class ConnectionPool {};

MysqlStore::MysqlStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
MysqlStore::~MysqlStore() = default;

Result<std::unique_ptr<MysqlStore>> MysqlStore::connect(const std::string&, std::uint16_t, const std::string&,
                                                        const std::string&, const std::string&) {
  return fail(CoreError::Message("the mysql backend is not available yet"));
}

Result<FileListing> MysqlStore::list(const std::optional<std::string_view>&) const {
  return fail(CoreError::Message("the mysql backend is not available yet"));
}
Result<std::string> MysqlStore::read(std::string_view, const std::optional<std::vector<LineRange>>&) const {
  return fail(CoreError::Message("the mysql backend is not available yet"));
}
Result<void> MysqlStore::write(std::string_view, const std::optional<LineRange>&, std::string_view, std::string_view,
                               std::string_view) const {
  return fail(CoreError::Message("the mysql backend is not available yet"));
}
Result<void> MysqlStore::remove(std::string_view) const {
  return fail(CoreError::Message("the mysql backend is not available yet"));
}

Result<void> bootstrap_schema(const std::string&, std::uint16_t, const std::string&, const std::string&,
                              const std::string&) {
  return fail(CoreError::Message("the mysql backend is not available yet"));
}

}  // namespace velmora
