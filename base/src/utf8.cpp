/*
 * Decodes UTF-8 one scalar value at a time, and builds validation, repair and trimming on that one
 * decoder. Their loops advance by the length it returns, which is at least 1, so broken input
 * cannot stall them. utf8_prefix_bytes counts lead bytes instead of decoding, which is why it
 * needs valid input.
 */
#include "base/src/utf8.hpp"

namespace kelvro_base {

namespace {

// Does not check cp. U+FFFD takes the three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Utf8Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only;
  // the loop then restores the full range.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they end in the last branch along with stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t j = 1; j <= need; ++j) {
    if (i + j >= s.size()) return {kReplacementCharacter, j, false};
    const auto b = static_cast<unsigned char>(s[i + j]);
    // The offending byte is not consumed: E2 82 41 yields one U+FFFD of length 2, and the 41 is
    // then decoded as a letter.
    if (b < lo || b > hi) return {kReplacementCharacter, j, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Decoded d = decode_utf8(text, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // A starting size only, since one stray byte grows to three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Decoded d = decode_utf8(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += d.len;
  }
  return out;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool lead = (b & 0xC0) != 0x80;
    if (lead) {
      // Stops at the lead byte after the last wanted character, so that character keeps its
      // continuation bytes.
      if (chars == max_chars) return i;
      ++chars;
    }
  }
  return s.size();
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  // begin equal to s.size() means nothing kept so far. end moves past each kept character, so
  // inner spaces survive, and the result is a view into s.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Decoded d = decode_utf8(s, i);
    if (!d.valid || !is_white_space(d.cp)) {
      if (begin == s.size()) begin = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

}  // namespace kelvro_base
