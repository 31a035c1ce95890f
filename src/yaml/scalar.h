// What a YAML scalar means: the YAML 1.2 core schema as our record layer
// applies it, and the texts that describe a found value in error messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/document.h"

namespace velmora::yaml {

inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

struct ScalarValue {
  enum class Kind {
    Null,
    Bool,
    Unsigned,     // fits in 64 bits unsigned
    Negative,     // fits in 64 bits signed, written with a minus sign (so "-0" too)
    BigUnsigned,  // fits only in 128 bits
    BigNegative,
    Float,
    String,
    Invalid,  // a core-schema tag whose text does not fit it ("!!int abc")
  };
  Kind kind = Kind::String;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;               // String and Invalid: the scalar's text; Big*: the value in decimal
  std::string_view invalid_want;  // Invalid: what the tag asked for ("an integer")
};

bool is_null_text(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);

// A plain scalar without a tag: null, boolean, integer, float, else string.
ScalarValue resolve_plain(std::string_view text);

// A scalar as a value of any type: core-schema tags (!!bool, !!int, !!float,
// !!null) force their type, a plain scalar is resolved, anything else is a
// string. Local tags are the caller's business.
ScalarValue resolve_scalar(const Node& scalar);

// How a found value is named in "invalid type: {}, expected {}".
std::string describe(const ScalarValue& value);

// The message for a node that is not what the reader expected: "invalid type:
// {found}, expected {expected}", or for a scalar whose core-schema tag does not
// fit its text "invalid value: string \"x\", expected an integer".
std::string unexpected_message(const Node& node, std::string_view expected);

}  // namespace velmora::yaml
