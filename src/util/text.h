// UTF-8 and Unicode text helpers shared by every layer; none of them makes a system call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Where a byte string stops being valid UTF-8.
struct Utf8Problem {
  std::size_t valid_up_to;                  // bytes before the first bad sequence
  std::optional<std::size_t> error_length;  // absent: the input ends inside a sequence
};

// Absent when the whole text is valid UTF-8.
std::optional<Utf8Problem> find_utf8_problem(std::string_view bytes);

// The problem as messages state it: "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3".
std::string describe_utf8_problem(const Utf8Problem& problem);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_problem(bytes).has_value(); }

// Each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text for messages: its bytes with invalid UTF-8 shown as U+FFFD.
std::string path_display(const std::filesystem::path& path);

// Decodes one code point of valid UTF-8 at `pos`, advancing `pos`.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point (a scalar value: no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// A to Z become a to z; every other byte stays.
std::string ascii_lowercase(std::string_view text);

}  // namespace velmora
