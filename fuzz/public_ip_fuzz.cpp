// The product site's "/api/myip" answer, and the address text inside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/src/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = kelvro_core::net::parse_public_ip_body(text);
  if (!body && body.error().kind() != kelvro_core::net::PublicIpError::Kind::BadResponse)
    __builtin_trap();
  auto addr = kelvro_core::net::parse_ip_address(text);
  for (const auto* got : {body ? &*body : nullptr, addr ? &*addr : nullptr}) {
    if (got == nullptr) continue;
    // The written form is an address that reads back as the same one, and
    // writing it again changes nothing.
    std::string written = got->text();
    auto again = kelvro_core::net::parse_ip_address(written);
    if (!again || !(*again == *got) || again->text() != written) __builtin_trap();
    if (written.size() > 45) __builtin_trap();
  }
  return 0;
}
