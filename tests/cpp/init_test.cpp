#include <gtest/gtest.h>

#include "init/init_workspace.h"

namespace velmora {
namespace {

TEST(BootstrapMysqlSchemaTest, RefusesAFileConfiguration) {
  Config config{"config.yaml", FileBackendConfig{"/tmp", ".meta.yaml"}, std::nullopt};
  auto result = bootstrap_mysql_schema(config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Message);
  EXPECT_EQ(format_error(result.error()), "expected mysql backend config when bootstrapping schema");
}

}  // namespace
}  // namespace velmora
