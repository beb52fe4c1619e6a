// The token endpoint's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/src/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pair = kelvro_core::parse_token_pair(text);
  if (pair) {
    (void)pair->access_token.size();
    (void)pair->refresh_token.size();
  } else {
    (void)kelvro_core::OauthClientError::json(pair.error()).display();
  }
  return 0;
}
