// Free text on its way into an error report, as any caller or crash could
// produce it: scrub must always answer with UTF-8 of at most 1500 scalar
// values, leave no bearer token and no user name of a home directory behind,
// keep no long token except an artifact hash, and not touch text that holds
// none of these.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/src/report.hpp"
#include "base/src/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Strict UTF-8 (no overlongs, surrogates or values above U+10FFFF); counts
// the scalar values into `chars`.
bool valid_utf8(std::string_view s, std::size_t& chars) {
  chars = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 < 0x80) {
      need = 0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (std::size_t j = 1; j <= need; ++j) {
      if (i + j >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[i + j]);
      if (b < lo || b > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    i += need + 1;
    ++chars;
  }
  return true;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '/' || c == '=' || c == '_';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte length of the white-space character at s[i], 0 when there is none.
// Text is valid UTF-8 here.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t cp = b0;
  std::size_t len = 1;
  if (b0 >= 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  }
  for (std::size_t j = 1; j < len; ++j)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return kelvro_base::is_white_space(cp) ? len : 0;
}

// Whether a run of 32 or more token characters occurs.
bool has_long_run(std::string_view s) {
  std::size_t run = 0;
  for (char c : s) {
    run = token_char(c) ? run + 1 : 0;
    if (run >= kelvro_core::report::kLongTokenRun) return true;
  }
  return false;
}

// "bearer" followed by white space of any kind; `s` is valid UTF-8.
bool has_bearer_then_space(std::string_view s) {
  const std::string lower = ascii_lower(s);
  for (std::size_t at = lower.find("bearer"); at != std::string::npos;
       at = lower.find("bearer", at + 1)) {
    if (at + 6 < s.size() && white_space_at(s, at + 6) != 0) return true;
  }
  return false;
}

// A percent-encoded path separator, which the scrubber decodes.
bool has_encoded_separator(std::string_view s) {
  const std::string lower = ascii_lower(s);
  return lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos;
}

bool has_home_pattern(std::string_view s) {
  return s.find("/Users/") != std::string_view::npos ||
         s.find("/home/") != std::string_view::npos ||
         s.find(":\\Users\\") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = kelvro_core::report::scrub(in);

  std::size_t out_chars = 0;
  check(valid_utf8(out, out_chars));
  check(out_chars <= kelvro_core::report::kScrubCap);

  // What follows every "bearer" and a run of white space is the redaction
  // mark, or as much of it as the cap left.
  const std::string lower = ascii_lower(out);
  const std::string_view mark = kelvro_core::report::kRedacted;
  for (std::size_t at = lower.find("bearer"); at != std::string::npos;
       at = lower.find("bearer", at + 1)) {
    std::size_t i = at + 6;
    const std::size_t word_end = i;
    while (i < out.size() && white_space_at(out, i) != 0) i += white_space_at(out, i);
    if (i == word_end) continue;  // glued to more text: another word
    std::size_t k = 0;
    while (i < out.size() && white_space_at(out, i) == 0) {
      check(k < mark.size() && out[i] == mark[k]);
      ++i;
      ++k;
    }
  }

  // No user name after a home directory: "~", the separator or the end.
  for (std::string_view pattern : {"/Users/", "/home/", ":\\Users\\"}) {
    for (std::size_t at = out.find(pattern); at != std::string::npos;
         at = out.find(pattern, at + 1)) {
      const std::size_t next = at + pattern.size();
      check(next == out.size() || out[next] == '~' || out[next] == pattern.back());
    }
  }

  // A long run survives only after "sha256:", so always after a colon.
  std::size_t run = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (token_char(out[i])) {
      ++run;
      if (run == kelvro_core::report::kLongTokenRun) {
        const std::size_t start = i + 1 - run;
        check(start > 0 && out[start - 1] == ':');
      }
    } else {
      run = 0;
    }
  }

  // Text with nothing to take out comes back unchanged.
  std::size_t in_chars = 0;
  if (valid_utf8(in, in_chars) && in_chars <= kelvro_core::report::kScrubCap &&
      !has_bearer_then_space(in) && !has_encoded_separator(in) && !has_home_pattern(in) &&
      !has_long_run(in)) {
    check(out == in);
  }
  return 0;
}
