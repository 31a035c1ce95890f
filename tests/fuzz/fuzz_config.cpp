// config.yaml texts through the record layer. Any text must end in a record or in one error
// text, without a crash, a hang or unbounded memory (alias bombs, deep nesting); a record
// that is read must read back the same from a plain rendering of itself.
#include <cstdio>
#include <string>

#include "config/raw_config.h"
#include "config/validate.h"
#include "fuzz_support.h"
#include "util/text.h"

namespace {

using velmora::RawBackend;
using velmora::RawConfig;
using velmora::RawFileBackend;
using velmora::RawHookCommand;
using velmora::RawMysqlBackend;

// A YAML double-quoted scalar for any valid UTF-8 text: everything but printable ASCII escaped.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out.push_back(static_cast<char>(c));
      ++at;
      continue;
    }
    const char32_t code_point = velmora::decode_utf8_at(text, at);  // moves `at` past it
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(code_point));
    out += escape;
  }
  return out + "\"";
}

std::string file_keys(const RawFileBackend& file, const std::string& indent) {
  return indent + "type: " + yaml_quoted(file.type) + "\n" + indent +
         "workspace_dir: " + yaml_quoted(file.workspace_dir) + "\n" + indent +
         "metadata_suffix: " + yaml_quoted(file.metadata_suffix) + "\n";
}

std::string mysql_keys(const RawMysqlBackend& mysql, const std::string& indent) {
  return indent + "type: " + yaml_quoted(mysql.type) + "\n" + indent + "host: " + yaml_quoted(mysql.host) + "\n" +
         indent + "port: " + std::to_string(mysql.port) + "\n" + indent + "user: " + yaml_quoted(mysql.user) + "\n" +
         indent + "password: " + yaml_quoted(mysql.password) + "\n" + indent +
         "database: " + yaml_quoted(mysql.database) + "\n";
}

std::string hook_command(const std::optional<RawHookCommand>& hook, const char* name) {
  if (!hook) return std::string("  ") + name + ": ~\n";
  std::string out = std::string("  ") + name + ":\n    command: [";
  for (std::size_t i = 0; i < hook->command.size(); ++i) out += (i ? ", " : "") + yaml_quoted(hook->command[i]);
  out += "]\n";
  if (hook->timeout_ms) out += "    timeout_ms: " + std::to_string(*hook->timeout_ms) + "\n";
  return out;
}

std::string render(const RawConfig& config) {
  std::string out;
  if (const auto* wrapped = std::get_if<RawBackend::Wrapped>(&config.backend.layout)) {
    out = "backend:\n";
    if (const auto* file = std::get_if<RawFileBackend>(&wrapped->backend.record)) {
      out += file_keys(*file, "  ");
    } else {
      out += mysql_keys(std::get<RawMysqlBackend>(wrapped->backend.record), "  ");
    }
  } else if (const auto* file = std::get_if<RawFileBackend>(&config.backend.layout)) {
    out = file_keys(*file, "");
  } else {
    out = mysql_keys(std::get<RawMysqlBackend>(config.backend.layout), "");
  }
  if (config.hooks)
    out += "hooks:\n" + hook_command(config.hooks->read, "read") + hook_command(config.hooks->write, "write");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velmora::fuzz::as_text(data, size);
  // load_config hands over only texts that are valid UTF-8.
  if (!velmora::is_valid_utf8(text)) return 0;
  auto config = velmora::read_raw_config(text);
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    FUZZ_CHECK(velmora::is_valid_utf8(config.error()));
    return 0;
  }
  const std::string rendered = render(*config);
  auto again = velmora::read_raw_config(rendered);
  if (!again) std::fprintf(stderr, "rendered text failed: %s\n---\n%s\n", again.error().c_str(), rendered.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);

  // The pure validations must take whatever the record layer gives them.
  if (const auto* mysql = std::get_if<RawMysqlBackend>(&config->backend.layout)) {
    (void)velmora::validate_mysql_backend(*mysql);
  }
  if (config->hooks && config->hooks->read) (void)velmora::validate_hook_command(*config->hooks->read, "hooks.read");
  return 0;
}
