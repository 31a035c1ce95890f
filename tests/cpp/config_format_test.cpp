// config.yaml read into raw records: layouts, the order of the backend
// alternatives, hooks, and the exact text of every failure.
#include <gtest/gtest.h>

#include <string>

#include "config/raw_config.h"
#include "init/templates.h"

namespace velmora {
namespace {

// Builds the record that bare top-level keys produce. Fields go in the order type, workspace_dir,
// metadata_suffix, and there are no hooks.
RawConfig file_config(std::string dir, std::string type = "file", std::string suffix = ".meta.yaml") {
  return RawConfig{RawBackend{RawFileBackend{std::move(type), std::move(dir), std::move(suffix)}}, std::nullopt};
}

// Builds the same file record, but held in `RawBackend::Wrapped`, the form produced when the
// settings sit under a `backend:` key.
RawConfig wrapped_file(std::string dir, std::string type = "file", std::string suffix = ".meta.yaml") {
  return RawConfig{RawBackend{RawBackend::Wrapped{
                       RawBackendInner{RawFileBackend{std::move(type), std::move(dir), std::move(suffix)}}}},
                   std::nullopt};
}

// host "h", user "u" and database "d" are fixed to match the `mysql_keys` text used in the cases.
RawMysqlBackend mysql(std::string type = "mysql", std::uint16_t port = 3306, std::string password = "") {
  return RawMysqlBackend{std::move(type), "h", port, "u", std::move(password), "d"};
}

// Sets hooks to a `RawHooks` even when both commands are absent. This is how `hooks: {}` differs
// from no hooks at all.
RawConfig with_hooks(RawConfig config, std::optional<RawHookCommand> read, std::optional<RawHookCommand> write) {
  config.hooks = RawHooks{std::move(read), std::move(write)};
  return config;
}

struct RecordCase {
  const char* name;
  std::string yaml;
  RawConfig expected;
};

TEST(ConfigFormatTest, DocumentsReadAsRecords) {
  const std::string mysql_keys = "host: h\nuser: u\ndatabase: d\npassword: \"\"\n";
  // Among the cases: file keys win over mysql keys, and a wrapped backend wins over bare keys. The
  // `type` text is stored without choosing the record. Integer keys inside `backend` pick fields
  // by position: 0–2 are type, dir and suffix for a file, and 1–5 are host, port, user, password
  // and database for mysql. `hooks:` with no value or `~` gives no hooks, while `{}` gives empty
  // hooks. `0x10` reads as timeout 16.
  const RecordCase cases[] = {
      // The starter files that init writes.
      {"starter file template", std::string(kFileConfigTemplate), wrapped_file("./data")},
      {"starter mysql template", std::string(kMysqlConfigTemplate),
       RawConfig{RawBackend{RawBackend::Wrapped{
                     RawBackendInner{RawMysqlBackend{"mysql", "localhost", 3306, "ws_user", "set_later", "velmora"}}}},
                 std::nullopt}},
      {"bare file record", "workspace_dir: /srv/ws\n", file_config("/srv/ws")},
      {"bare mysql record", mysql_keys, RawConfig{RawBackend{mysql()}, std::nullopt}},
      {"mysql port 0 and a quoted password", "port: 0\n" + mysql_keys, RawConfig{RawBackend{mysql("mysql", 0)}, {}}},
      {"file keys win over mysql keys", "workspace_dir: ./data\n" + mysql_keys, file_config("./data")},
      {"a mysql type stays in the file record", "type: mysql\nworkspace_dir: ./data\n" + mysql_keys,
       file_config("./data", "mysql")},
      {"a file type stays in the mysql record", "type: file\n" + mysql_keys, RawConfig{RawBackend{mysql("file")}, {}}},
      {"wrapped record beside top-level mysql keys", "backend:\n  workspace_dir: /w\n" + mysql_keys,
       wrapped_file("/w")},
      {"a scalar backend beside bare keys", "backend: file\nworkspace_dir: /w\n", file_config("/w")},
      {"a failed backend value falls back to bare keys", "backend: {workspace_dir: 5}\nworkspace_dir: /w\n",
       file_config("/w")},
      {"empty metadata suffix kept", "workspace_dir: /w\nmetadata_suffix: ''\n", file_config("/w", "file", "")},
      {"quoted keys match", "'workspace_dir': /w\n\"type\": file\n", file_config("/w")},
      {"unknown keys and merge keys skipped", "workspace_dir: /w\nextra: [1, {a: b}]\n<<: {host: h}\n",
       file_config("/w")},
      {"integer keys inside backend name fields by position", "backend: {0: file, 1: /w, 2: .m, 9: x}\n",
       wrapped_file("/w", "file", ".m")},
      {"integer keys select mysql fields", "backend: {1: h, 2: 7, 3: u, 4: p, 5: d}\n",
       RawConfig{RawBackend{RawBackend::Wrapped{RawBackendInner{mysql("mysql", 7, "p")}}}, std::nullopt}},
      {"!!str makes a number a text", "workspace_dir: !!str 123\n", file_config("123")},
      {"alias to an anchored backend", "x: &b {workspace_dir: /w}\nbackend: *b\n", wrapped_file("/w")},
      {"aliased keys and values inside backend", "k: &k workspace_dir\nv: &v /w\nbackend: {*k : *v, 2: *v}\n",
       wrapped_file("/w", "file", "/w")},
      {"aliased top-level key and value", "k: &k workspace_dir\n*k : &v /w\nmetadata_suffix: *v\n",
       file_config("/w", "file", "/w")},
      {"aliased port", "p: &p 7\nbackend: {host: h, port: *p, user: u, password: p, database: d}\n",
       RawConfig{RawBackend{RawBackend::Wrapped{RawBackendInner{mysql("mysql", 7, "p")}}}, std::nullopt}},
      {"explicit document markers", "---\nworkspace_dir: /w\n...\n", file_config("/w")},
      {"hooks: with no value", "hooks:\nworkspace_dir: /w\n", file_config("/w")},
      {"hooks: ~", "hooks: ~\nworkspace_dir: /w\n", file_config("/w")},
      {"hooks: {}", "hooks: {}\nworkspace_dir: /w\n", with_hooks(file_config("/w"), std::nullopt, std::nullopt)},
      {"hooks inside backend and Hooks are ignored",
       "Hooks: {read: {command: [a]}}\nbackend: {workspace_dir: /w, hooks: {read: 5}}\n", wrapped_file("/w")},
      {"command elements keep their text", "workspace_dir: /w\nhooks:\n  read:\n    command: [run, 3, true, ~]\n",
       with_hooks(file_config("/w"), RawHookCommand{{"run", "3", "true", "~"}, std::nullopt}, std::nullopt)},
      {"empty command reads as no elements", "workspace_dir: /w\nhooks:\n  write:\n    command:\n",
       with_hooks(file_config("/w"), std::nullopt, RawHookCommand{{}, std::nullopt})},
      {"timeout forms",
       "workspace_dir: /w\nhooks:\n  read: {command: [a], timeout_ms: 0x10}\n"
       "  write: {command: [b], timeout_ms: ~, other: [1]}\n",
       with_hooks(file_config("/w"), RawHookCommand{{"a"}, 16}, RawHookCommand{{"b"}, std::nullopt})},
      {"timeout typed by its tag, and minus zero",
       "workspace_dir: /w\nhooks:\n  read: {command: [a], timeout_ms: !!int \"7\"}\n"
       "  write: {command: [b], timeout_ms: -0}\n",
       with_hooks(file_config("/w"), RawHookCommand{{"a"}, 7}, RawHookCommand{{"b"}, 0})},
      {"largest timeout", "workspace_dir: /w\nhooks:\n  read: {command: [a], timeout_ms: 18446744073709551615}\n",
       with_hooks(file_config("/w"), RawHookCommand{{"a"}, 18446744073709551615ull}, std::nullopt)},
      {"aliases inside hooks", "workspace_dir: /w\nargv: &argv [x, y]\nhooks: {read: {command: *argv}}\n",
       with_hooks(file_config("/w"), RawHookCommand{{"x", "y"}, std::nullopt}, std::nullopt)},
      {"127 nested levels below the top",
       "workspace_dir: /w\nk: " + std::string(127, '[') + std::string(127, ']') + "\n", file_config("/w")},
  };
  // SCOPED_TRACE tags any failure with the case name, and the ASSERT prints the error text before
  // the record is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_raw_config(c.yaml);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

struct ErrorCase {
  const char* name;
  std::string yaml;
  std::string expected;
};

constexpr const char* kNoVariant = "data did not match any variant of untagged enum RawBackend";

// A message names the path of the failing node, then its line and column. For "hooks: 1", the 7
// characters of "hooks: " put the value at column 8. In the timeout cases, "hooks: {read:
// {command: [a], timeout_ms: " is 41 characters, so the value sits at column 42. Hooks errors are
// reported before backend errors, and the first document's error before the multi-document one. In
// "nesting deeper than 128", the 128th bracket sits at column 3 + 128 = 131.
TEST(ConfigFormatTest, MalformedDocumentsGiveTheirMessage) {
  const std::string mysql_keys = "host: h\nuser: u\ndatabase: d\n";
  const ErrorCase cases[] = {
      // Backend settings: every failure reads the same.
      {"empty text", "", kNoVariant},
      {"comments only", "# one\n# two\n", std::string(kNoVariant) + " at line 3 column 1"},
      {"mapping behind two comment lines", "# one\n# two\nfoo: 1\n", std::string(kNoVariant) + " at line 3 column 1"},
      {"only hooks:", "hooks:\n", kNoVariant},
      {"empty mapping", "{}", kNoVariant},
      {"password written as a number", mysql_keys + "password: 123\n", kNoVariant},
      {"password left empty", mysql_keys + "password:\n", kNoVariant},
      {"quoted port", mysql_keys + "password: ''\nport: \"3306\"\n", kNoVariant},
      {"port out of range", mysql_keys + "password: ''\nport: 65536\n", kNoVariant},
      {"negative port", mysql_keys + "password: ''\nport: -1\n", kNoVariant},
      {"missing database", "host: h\nuser: u\npassword: p\n", kNoVariant},
      {"scalar backend alone", "backend: file\n", kNoVariant},
      {"null workspace_dir", "workspace_dir: ~\n", kNoVariant},
      {"boolean workspace_dir", "workspace_dir: true\n", kNoVariant},
      {"repeated workspace_dir", "workspace_dir: /a\nworkspace_dir: /b\n", kNoVariant},
      {"repeated backend", "backend: {workspace_dir: /a}\nbackend: {workspace_dir: /b}\n", kNoVariant},
      {"field named twice inside backend", "backend: {workspace_dir: /a, 1: /b}\n", kNoVariant},
      {"null key inside backend", "backend: {workspace_dir: /a, ~: x}\n", kNoVariant},
      {"negative key inside backend", "backend: {workspace_dir: /a, -1: x}\n", kNoVariant},
      {"float key inside backend", "backend: {workspace_dir: /a, 1.5: x}\n", kNoVariant},
      {"sequence as backend", "backend: [file, /a]\n", kNoVariant},
      {"aliased sequence as a key inside backend", "s: &s [x]\nbackend: {workspace_dir: /a, *s : x}\n", kNoVariant},
      {"aliased boolean where text is needed", "t: &t true\nbackend: {workspace_dir: *t}\n", kNoVariant},
      {"huge number where text is needed", "workspace_dir: 99999999999999999999999\n", kNoVariant},
      {"bad !!int where text is needed", "workspace_dir: !!int abc\n", kNoVariant},

      // The top node.
      {"a sequence", "- a\n", "invalid type: sequence, expected struct RawConfig"},
      {"a text", "just text", "invalid type: string \"just text\", expected struct RawConfig"},
      {"a number behind a comment", "# c\n42\n",
       "invalid type: integer `42`, expected struct RawConfig at line 2 column 1"},
      {"a null", "~", "invalid type: unit value, expected struct RawConfig"},
      {"repeated hooks", "workspace_dir: /w\nhooks:\nhooks:\n", "duplicate field `hooks`"},
      {"sequence as a top-level key", "[a]: 1\n", "invalid type: sequence, expected field identifier"},
      {"second document", "workspace_dir: /w\n---\nworkspace_dir: /v\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"first document's error wins", "hooks: 1\n---\nx: 1\n",
       "hooks: invalid type: integer `1`, expected struct RawHooks at line 1 column 8"},

      // hooks and the hook commands.
      {"hooks as a sequence", "hooks: [1]\n",
       "hooks: invalid type: sequence, expected struct RawHooks at line 1 column 8"},
      {"hooks error before a later syntax error", "hooks: [1]\nfoo: \"open\n",
       "hooks: invalid type: sequence, expected struct RawHooks at line 1 column 8"},
      {"syntax error after the backend keys", "workspace_dir: /w\nfoo: \"open\n",
       "found unexpected end of stream at line 3 column 1, while scanning a quoted scalar at line 2 column 6"},
      {"syntax error inside an ignored hooks key", "hooks:\n  read: {command: [a]}\n  foo: [1, 2\n",
       "did not find expected ',' or ']' at line 4 column 1, while parsing a flow sequence at line 3 column 8"},
      {"control character", "workspace_dir: /w\x01\n", "control characters are not allowed at position 17"},
      {"hooks as a quoted empty text", "hooks: \"\"\n",
       "hooks: invalid type: string \"\", expected struct RawHooks at line 1 column 8"},
      {"hooks as escaped text", "hooks: \"a\\\"b\\\\c\\n\\t\\u00e9\\u200b\"\n",
       "hooks: invalid type: string \"a\\\"b\\\\c\\n\\t\xC3\xA9\\u{200b}\", "
       "expected struct RawHooks at line 1 column 8"},
      {"hooks as a boolean", "hooks: true\n",
       "hooks: invalid type: boolean `true`, expected struct RawHooks at line 1 column 8"},
      {"hooks as a float", "hooks: 1e3\n",
       "hooks: invalid type: floating point `1000.0`, expected struct RawHooks at line 1 column 8"},
      {"hooks as infinity", "hooks: -.inf\n",
       "hooks: invalid type: floating point `-inf`, expected struct RawHooks at line 1 column 8"},
      {"hooks as octal", "hooks: 0o17\n",
       "hooks: invalid type: integer `15`, expected struct RawHooks at line 1 column 8"},
      {"leading zero is text", "hooks: 007\n",
       "hooks: invalid type: string \"007\", expected struct RawHooks at line 1 column 8"},
      {"key of hooks is a mapping", "hooks:\n  {a: b}: 1\n",
       "hooks: invalid type: map, expected field identifier at line 2 column 3"},
      {"read repeated", "hooks:\n  read:\n  read:\n", "hooks: duplicate field `read` at line 2 column 3"},
      {"write repeated", "hooks:\n  write: ~\n  write: ~\n", "hooks: duplicate field `write` at line 2 column 3"},
      {"read as a sequence", "hooks:\n  read: [a]\n",
       "hooks.read: invalid type: sequence, expected struct RawHookCommand at line 2 column 9"},
      {"read without command", "workspace_dir: /w\nhooks:\n  read:\n    timeout_ms: 5\n",
       "hooks.read: missing field `command` at line 4 column 5"},
      {"command repeated", "hooks:\n  read:\n    command: [a]\n    command: [b]\n",
       "hooks.read: duplicate field `command` at line 3 column 5"},
      {"timeout_ms repeated", "hooks:\n  write:\n    timeout_ms: ~\n    timeout_ms: 5\n",
       "hooks.write: duplicate field `timeout_ms` at line 3 column 5"},
      {"command as text", "hooks:\n  read:\n    command: run.sh\n",
       "hooks.read.command: invalid type: string \"run.sh\", expected a sequence at line 3 column 14"},
      {"command as a mapping", "hooks:\n  read:\n    command: {a: b}\n",
       "hooks.read.command: invalid type: map, expected a sequence at line 3 column 14"},
      {"command element as a sequence", "hooks:\n  read:\n    command: [a, [b]]\n",
       "hooks.read.command[1]: invalid type: sequence, expected a string at line 3 column 18"},
      {"negative timeout", "hooks:\n  read:\n    command: [a]\n    timeout_ms: -1\n",
       "hooks.read.timeout_ms: invalid type: integer `-1`, expected u64 at line 4 column 17"},
      {"quoted timeout", "hooks:\n  write:\n    command: [a]\n    timeout_ms: \"5\"\n",
       "hooks.write.timeout_ms: invalid type: string \"5\", expected u64 at line 4 column 17"},
      {"timeout past 64 bits", "hooks: {read: {command: [a], timeout_ms: 18446744073709551616}}\n",
       "hooks.read.timeout_ms: invalid type: integer `18446744073709551616` as u128, expected u64 at line 1 column 42"},
      {"timeout tagged as text", "hooks: {read: {command: [a], timeout_ms: !!str 5}}\n",
       "hooks.read.timeout_ms: invalid type: string \"5\", expected u64 at line 1 column 42"},
      {"timeout tagged as a float", "hooks: {read: {command: [a], timeout_ms: !!float 5}}\n",
       "hooks.read.timeout_ms: invalid type: floating point `5.0`, expected u64 at line 1 column 42"},
      {"fractional timeout", "hooks: {read: {command: [a], timeout_ms: 1.5}}\n",
       "hooks.read.timeout_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 42"},
      {"hooks error before backend error", "workspace_dir: 5\nhooks: {read: {}}\n",
       "hooks.read: missing field `command` at line 2 column 15"},

      // Tags, aliases, limits and syntax.
      {"local tag on a backend value", "workspace_dir: !path /w\n",
       "workspace_dir: untagged and internally tagged enums do not support enum input at line 1 column 16"},
      {"local tag deep inside an ignored key", "workspace_dir: /w\nextra: {a: [1, !t 2]}\n",
       "extra.a[1]: untagged and internally tagged enums do not support enum input at line 2 column 16"},
      {"local tag inside backend", "backend: {type: !t file}\n",
       "backend.type: untagged and internally tagged enums do not support enum input at line 1 column 17"},
      {"unknown anchor", "workspace_dir: *nope\n", "unknown anchor at line 1 column 16"},
      {"nesting deeper than 128", "k: " + std::string(128, '[') + std::string(128, ']') + "\n",
       "recursion limit exceeded at line 1 column 131"},
      {"self-referencing alias", "a: &a [*a]\n", "recursion limit exceeded at line 1 column 4"},
      {"unclosed quote", "a: \"open\n",
       "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 4"},
      {"tab indentation", "hooks:\n\tread: x\n",
       "found character that cannot start any token at line 2 column 1, while scanning for the next token"},
  };
  // Each malformed text must fail, and the whole message, including any position, must match
  // exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_raw_config(c.yaml);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Many aliases to aliases would expand to a billion nodes.
TEST(ConfigFormatTest, AliasExpansionIsBounded) {
  std::string yaml = "workspace_dir: /w\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists ten aliases of the previous anchor, so a9 would stand for 10^10 `x` scalars.
  // Reading must stop with the repetition limit instead of expanding them.
  for (int level = 1; level < 10; ++level) {
    yaml += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    // The first element gets no leading comma, so each line reads "[*aN, *aN, ...]".
    for (int i = 0; i < 10; ++i) yaml += (i ? ", *a" : "*a") + std::to_string(level - 1);
    yaml += "]\n";
  }
  auto result = read_raw_config(yaml);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "repetition limit exceeded");
}

// One big sequence referenced many times: few aliases, but each is expensive.
TEST(ConfigFormatTest, ExpensiveAliasesAreBounded) {
  // The anchored sequence holds 20001 scalars and is aliased 20001 times, about 400 million nodes
  // if expanded.
  std::string yaml = "workspace_dir: /w\nbig: &big [";
  for (int i = 0; i < 20000; ++i) yaml += "x,";
  yaml += "x]\nmany: [";
  for (int i = 0; i < 20000; ++i) yaml += "*big,";
  yaml += "*big]\n";
  auto result = read_raw_config(yaml);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "repetition limit exceeded");
}

// libyaml's scanner slows down with every open bracket; the parse stops early.
TEST(ConfigFormatTest, DeepBracketsFailQuickly) {
  // 200000 unclosed brackets at the top must still fail quickly, reported as a sequence where a
  // RawConfig was expected.
  auto result = read_raw_config(std::string(200000, '['));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid type: sequence, expected struct RawConfig");

  // Below a key, the same brackets stop at the recursion limit. "k: " is 3 characters, so the
  // 128th bracket, which makes level 129 counting the top mapping, is at column 131.
  auto nested = read_raw_config("workspace_dir: /w\nk: " + std::string(200000, '['));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "recursion limit exceeded at line 2 column 131");
}

// One integer grammar for timeout_ms (and sidecar sizes): leading zeros make a text,
// 0b/0o/0x prefixes a number.
TEST(ConfigFormatTest, TimeoutIntegerGrammar) {
  // The `0b` prefix reads as binary, so 0b101 is 5.
  auto binary = read_raw_config("workspace_dir: /w\nhooks: {read: {command: [a], timeout_ms: 0b101}}\n");
  ASSERT_TRUE(binary.has_value()) << binary.error();
  EXPECT_EQ(binary->hooks->read->timeout_ms, 5u);
  auto zeros = read_raw_config("workspace_dir: /w\nhooks: {read: {command: [a], timeout_ms: 007}}\n");
  ASSERT_FALSE(zeros.has_value());
  EXPECT_EQ(zeros.error(), "hooks.read.timeout_ms: invalid type: string \"007\", expected u64 at line 2 column 42");
}

// 128 levels counting the top mapping load, 129 fail, for a backend value kept aside and
// for values skipped inside hooks, in flow and in block style.
TEST(ConfigFormatTest, NestingStopsPast128LevelsForKeptAndSkippedValues) {
  // `levels_before` counts the mappings that already enclose the brackets: the top mapping, plus
  // the hooks mapping, plus hooks.read.
  struct Place {
    const char* name;
    std::string prefix;  // on line 2, up to the first nested bracket
    std::size_t levels_before;
    std::string suffix;
  };
  const Place places[] = {
      {"kept backend value", "k: ", 1, "\n"},
      {"skipped under hooks", "hooks: {other: ", 2, "}\n"},
      {"skipped under hooks.read", "hooks: {read: {command: [a], other: ", 3, "}}\n"},
  };
  for (const Place& place : places) {
    for (std::size_t total : {127u, 128u, 129u}) {
      SCOPED_TRACE(std::string(place.name) + " " + std::to_string(total));
      // Only the brackets make up the rest of `total`. For example, hooks.read at total 129 gets
      // 126 brackets.
      const std::size_t nested = total - place.levels_before;
      auto result = read_raw_config("workspace_dir: /w\n" + place.prefix + std::string(nested, '[') +
                                    std::string(nested, ']') + place.suffix);
      if (total <= 128) {
        EXPECT_TRUE(result.has_value()) << result.error();
        continue;
      }
      // `prefix.size() + 1` is the column of the first bracket. The failing bracket is number 129
      // - `levels_before`. For "k: " that gives 3 + 1 + 127 = 131, and for the 36-character
      // hooks.read prefix it gives 36 + 1 + 125 = 162.
      const std::size_t column = place.prefix.size() + 1 + (129 - place.levels_before - 1);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "recursion limit exceeded at line 2 column " + std::to_string(column));
    }
  }
  // In block style, the top mapping, hooks and read make three levels. Each added "k:" line opens
  // one more mapping, indented 2*level-2 spaces under the previous one. The last "k:" has an empty
  // value, so it adds no level.
  for (std::size_t total : {127u, 128u, 129u}) {
    SCOPED_TRACE("block " + std::to_string(total));
    std::string yaml = "workspace_dir: /w\nhooks:\n  read:\n    command: [a]\n    other:\n";
    for (std::size_t level = 4; level <= total; ++level) yaml += std::string(2 * level - 2, ' ') + "k:\n";
    auto result = read_raw_config(yaml);
    EXPECT_EQ(result.has_value(), total <= 128) << (result ? "" : result.error());
  }
}

// Fragments of YAML joined at random: whatever the text, reading ends in a
// record or one message, never a crash or a hang.
TEST(ConfigFormatTest, ArbitraryTextsEndInARecordOrAMessage) {
  // Keys, indicators, tags, anchors, aliases, quotes, tabs, block scalars and merge keys, in
  // pieces that rarely form valid YAML when joined.
  const char* const fragments[] = {
      "workspace_dir", "hooks",  "read",    "write", "command", "timeout_ms", "backend", ":",     ": ", "\n",  "\n  ",
      "\n    ",        "- ",     "[",       "]",     "{",       "}",          ",",       "&a ",   "*a", "&b ", "*b",
      "!t ",           "!!int ", "!!null ", "'",     "\"",      "#",          "---\n",   "...\n", "~",  "5",   "-1",
      "0x1F",          "1e3",    "x",       "\t",    "? ",      "|\n  ",      ">\n  ",   "<<: "};
  // A linear congruential generator with a fixed seed produces the same 20000 texts on every run.
  // Shifting off the low 8 bits drops the bits whose period is shortest.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Each text joins between 1 and 24 fragments.
    const int count = 1 + static_cast<int>(next() % 24);
    for (int i = 0; i < count; ++i) text += fragments[next() % std::size(fragments)];
    auto result = read_raw_config(text);
    // A failure must carry a non-empty message, and it must not be exactly "EOF while parsing a
    // value".
    if (!result) {
      EXPECT_FALSE(result.error().empty()) << text;
      EXPECT_NE(result.error(), "EOF while parsing a value") << text;
    }
  }
}

}  // namespace
}  // namespace velmora
