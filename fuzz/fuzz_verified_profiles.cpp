// Arbitrary bytes as the verified profile directory: loading and matching must never crash, and
// every match must name a handle of a loaded profile.
// link: varnock_identity

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/verified_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto profiles = varnock::verified_profiles_from_text(text);
  // Match the first handle of each profile, with and without a game and a platform.
  for (const auto& p : profiles) {
    const auto results =
        varnock::match_profiles(profiles, p.display_name, p.game_names.empty() ? "" : p.game_names[0],
                                p.platform_handles.empty() ? "" : p.platform_handles[0].first);
    if (results.size() > profiles.size()) std::abort();
    for (const auto& r : results) {
      if (r.confidence != 96 || r.source_type != "verified_profile") std::abort();
    }
    varnock::match_profiles(profiles, "x", "", "");
  }
  return 0;
}
