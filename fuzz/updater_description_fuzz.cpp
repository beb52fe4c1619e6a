// An update description as the web site, or whoever stands in its way, could
// answer: the parser must refuse or give a description whose every part the
// updater may act on — a semantic version, a URL the HTTP client would
// request, a signature that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/update/src/minisign.hpp"
#include "app/update/src/updater.hpp"
#include "base/src/http.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The version parser on its own: what it accepts equals itself.
  if (auto v = kelvro_update::parse_semver(text)) check(*v == *v && !(*v < *v));
  auto d = kelvro_update::parse_update_description(text, "linux-x86_64");
  if (!d) return 0;
  check(kelvro_update::parse_semver(d->version).has_value());
  check(d->url.size() <= kelvro_update::kMaxDownloadUrlBytes);
  check(kelvro_base::check_url(d->url).has_value());
  check(kelvro_update::parse_update_signature(d->signature).has_value());
  return 0;
}
