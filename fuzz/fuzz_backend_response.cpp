// Arbitrary bytes as the body of a successful answer of the verification service: the mapping must
// never crash, and its outcome must keep its promise (an error comes with no results).
// link: varnock_identity

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/backend_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto [results, error] = varnock::map_backend_response(200, body);
  if (error && !results.empty()) std::abort();
  for (const auto& r : results) {
    if (r.confidence < 0 || r.confidence > 100 || r.cached) std::abort();
  }
  return 0;
}
