/*
 * Reads the text of config.yaml into a RawConfig. yaml::parse_and_read builds the document and a
 * ConfigReader, which walks the top-level mapping once with a RecordReader. `hooks` is read
 * straight into nested records. Every other key is checked with check_kept_value and kept, in
 * document order, as a BackendPair. The pairs go to read_raw_backend only after the whole mapping
 * has been seen. Each level rejects a repeated field, and unknown keys inside hooks and commands
 * are skipped.
 */
#include "config/raw_config.h"

#include "config/raw_backend.h"
#include "yaml/document.h"
#include "yaml/record_reader.h"

namespace velmora {

namespace {

using yaml::KeyPath;
using yaml::Node;
using yaml::Read;
using yaml::ReadError;
using yaml::RecordReader;

// Reads `hooks` and its two commands straight from the document; the backend
// keys are set aside and checked, then matched against the backend records
// once the whole top-level mapping is known.
class ConfigReader {
 public:
  explicit ConfigReader(const yaml::Document& document) : reader_(document) {}

  Read<RawConfig> read() {
    // Every KeyPath passed down starts at the root and grows with path.value_of(key), placing
    // errors at the offending value.
    const KeyPath root = KeyPath::root();
    return reader_.read_document<RawConfig>(
        "struct RawConfig", [&](const Node* mapping, int depth) { return read_top_level(mapping, root, depth); });
  }

 private:
  Read<RawConfig> read_top_level(const Node* mapping, const KeyPath& path, int depth) {
    // The outer optional records that `hooks` appeared, so a second `hooks` fails even when the
    // first gave no record. The inner one holds what read_optional_hooks returned.
    std::optional<std::optional<RawHooks>> hooks;
    std::vector<BackendPair> pairs;
    auto done = reader_.for_each_entry(mapping, [&](const Node& key, const Node* value) -> Read<void> {
      auto name = reader_.read_text(&key, path, "field identifier");
      if (!name) return std::unexpected(name.error());
      const KeyPath value_path = path.value_of(key);
      // `hooks` never reaches the backend pairs, so no backend record can see it.
      if (*name == "hooks") {
        if (hooks) return std::unexpected(ReadError::duplicate_field("hooks"));
        auto read = read_optional_hooks(value, value_path, depth);
        if (!read) return std::unexpected(read.error());
        hooks = std::move(*read);
        return {};
      }
      // read_raw_backend relies on this check and does not handle aliases, tags or nesting itself.
      if (auto checked = reader_.check_kept_value(value, value_path, depth); !checked) return checked;
      pairs.push_back({std::string(*name), value});
      return {};
    });
    if (!done) return std::unexpected(done.error());
    auto backend = read_raw_backend(pairs);
    if (!backend) {
      // The backend layouts are tried silently, so this fixed message is all the caller learns.
      return std::unexpected(ReadError::message("data did not match any variant of untagged enum RawBackend"));
    }
    return RawConfig{std::move(*backend), hooks ? std::move(*hooks) : std::nullopt};
  }

  Read<std::optional<RawHooks>> read_optional_hooks(const Node* node, const KeyPath& path, int depth) {
    return reader_.read_optional_record<RawHooks>(
        node, path, depth, "struct RawHooks",
        [&](const Node* mapping, int inner) { return read_hooks(mapping, path, inner); });
  }

  Read<RawHooks> read_hooks(const Node* mapping, const KeyPath& path, int depth) {
    std::optional<std::optional<RawHookCommand>> read, write;
    auto done = reader_.for_each_entry(mapping, [&](const Node& key, const Node* value) -> Read<void> {
      auto name = reader_.read_text(&key, path, "field identifier");
      if (!name) return std::unexpected(name.error());
      // field points at whichever of read or write the key names, and stays null for any other
      // key.
      std::optional<std::optional<RawHookCommand>>* field = nullptr;
      if (*name == "read") field = &read;
      if (*name == "write") field = &write;
      if (field == nullptr) return reader_.skip(value);
      if (*field) return std::unexpected(ReadError::duplicate_field(*name));
      auto command = read_optional_command(value, path.value_of(key), depth);
      if (!command) return std::unexpected(command.error());
      *field = std::move(*command);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return RawHooks{read ? std::move(*read) : std::nullopt, write ? std::move(*write) : std::nullopt};
  }

  Read<std::optional<RawHookCommand>> read_optional_command(const Node* node, const KeyPath& path, int depth) {
    return reader_.read_optional_record<RawHookCommand>(
        node, path, depth, "struct RawHookCommand",
        [&](const Node* mapping, int inner) { return read_command(mapping, path, inner); });
  }

  Read<RawHookCommand> read_command(const Node* mapping, const KeyPath& path, int depth) {
    std::optional<std::vector<std::string>> command;
    // The outer optional marks that the key was seen. emplace runs before the value is examined,
    // so even an empty value counts toward duplicate detection.
    std::optional<std::optional<std::uint64_t>> timeout_ms;
    auto done = reader_.for_each_entry(mapping, [&](const Node& key, const Node* value) -> Read<void> {
      auto name = reader_.read_text(&key, path, "field identifier");
      if (!name) return std::unexpected(name.error());
      const KeyPath value_path = path.value_of(key);
      if (*name == "command") {
        if (command) return std::unexpected(ReadError::duplicate_field("command"));
        auto argv = reader_.read_text_sequence(value, value_path, depth);
        if (!argv) return std::unexpected(argv.error());
        command = std::move(*argv);
        return {};
      }
      if (*name == "timeout_ms") {
        if (timeout_ms) return std::unexpected(ReadError::duplicate_field("timeout_ms"));
        auto present = reader_.optional_value(value);
        if (!present) return std::unexpected(present.error());
        timeout_ms.emplace();
        // With no value present, timeout_ms stays as an empty inner optional.
        if (!*present) return {};
        auto number = reader_.read_u64(**present, value_path);
        if (!number) return std::unexpected(number.error());
        *timeout_ms = *number;
        return {};
      }
      // Keys other than command and timeout_ms are skipped.
      return reader_.skip(value);
    });
    if (!done) return std::unexpected(done.error());
    // command is the only required key; a missing timeout_ms leaves the timeout unset.
    if (!command) return std::unexpected(ReadError::missing_field("command"));
    return RawHookCommand{std::move(*command), timeout_ms ? *timeout_ms : std::nullopt};
  }

  RecordReader reader_;
};

}  // namespace

std::expected<RawConfig, std::string> read_raw_config(std::string_view text) {
  return yaml::parse_and_read<RawConfig, ConfigReader>(text);
}

}  // namespace velmora
