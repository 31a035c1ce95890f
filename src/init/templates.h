// The starter config.yaml files that init writes, byte for byte.
#pragma once

#include <string_view>

namespace velmora {

// The hooks section is YAML comments only, so it sets nothing until uncommented; workspace_dir
// points at the data directory init creates.
inline constexpr std::string_view kFileConfigTemplate =
    "backend:\n"
    "  type: file\n"
    "  workspace_dir: ./data\n"
    "  metadata_suffix: \".meta.yaml\"\n"
    "\n"
    "# Optional content transformation hooks (external commands).\n"
    "# hooks:\n"
    "#   read:\n"
    "#     command: [\"python\", \"hooks/decode.py\"]\n"
    "#   write:\n"
    "#     command: [\"python\", \"hooks/encode.py\"]\n";

// init loads this text back and runs the schema step with these settings at once, so they are what
// it connects with.
inline constexpr std::string_view kMysqlConfigTemplate =
    "backend:\n"
    "  type: mysql\n"
    "  host: localhost\n"
    "  port: 3306\n"
    "  user: ws_user\n"
    "  password: set_later\n"
    "  database: velmora\n";

}  // namespace velmora
