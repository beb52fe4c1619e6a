// The token endpoint's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/src/oauth.hpp"
#include "base/src/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pair = kelvro_core::parse_token_pair(text);
  if (pair) {
    (void)pair->access_token.size();
    (void)pair->refresh_token.size();
  } else {
    (void)kelvro_core::OauthClientError::json(pair.error()).display();
    // The answer carries tokens: an answer the JSON reader refuses is reported
    // with the fixed text only, never with what the reader quotes of it.
    if (!kelvro_base::parse_json(text) && pair.error() != kelvro_core::kTokenNotJsonText)
      __builtin_trap();
  }
  return 0;
}
