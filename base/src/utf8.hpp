// UTF-8 text by Unicode scalar values: decoding, repair, counting and the
// Unicode White_Space property. Every text the product trims, caps or checks
// for validity goes through these, so all of it agrees on what a character
// and a space are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvro_base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Decoded {
  char32_t cp;      // the scalar value, U+FFFD when the bytes are broken
  std::size_t len;  // bytes consumed, at least 1
  bool valid;
};

// One scalar value at s[i] (i < s.size()). A broken sequence consumes its
// longest valid prefix (at least one byte), so each maximal broken sequence
// counts as one U+FFFD, as the Unicode standard recommends. Overlong forms,
// surrogates and values above U+10FFFF are broken.
Utf8Decoded decode_utf8(std::string_view s, std::size_t i);

// Length of the well-formed sequence at text[i] (1 to 4), or 0 when the bytes
// there are not one.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const Utf8Decoded d = decode_utf8(text, i);
  return d.valid ? d.len : 0;
}

bool is_utf8(std::string_view text);

// The text with every broken sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Byte length of the first `max_chars` scalar values of valid UTF-8.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t max_chars);

// The White_Space property of the Unicode Character Database (PropList.txt),
// unchanged since Unicode 6.3.
bool is_white_space(char32_t c);

// The text without white space at either end. Only well-formed sequences can
// be white space: an overlong form of a space, or a stray byte, is kept.
std::string_view trim_white_space(std::string_view s);

}  // namespace kelvro_base
