// Arbitrary bytes as the update metadata file, and as version texts: loading and checking must
// never crash, a failure must leave the running version in place, and the version order must be a
// strict order.
// link: varnock_app_update

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "app/update_checker.h"

namespace {

const std::string& metadata_path() {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("varnock-fuzz-update-" + std::to_string(::getpid()) + ".json"))
                                      .string();
  return path;
}

void check_order(std::string_view a, std::string_view b) {
  const bool ab = varnock::version_less(a, b);
  const bool ba = varnock::version_less(b, a);
  if (ab && ba) std::abort();
  if (varnock::version_less(a, a)) std::abort();
  // Equal keys must mean neither is less.
  if (varnock::_version_tuple(a) == varnock::_version_tuple(b) && (ab || ba)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(metadata_path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  const auto loaded = varnock::load_update_metadata(metadata_path());
  if (const auto* error = std::get_if<std::string>(&loaded)) {
    if (error->empty()) std::abort();
  } else if (!std::get<varnock::ordered_json>(loaded).is_object()) {
    std::abort();
  }

  const varnock::UpdateInfo info = varnock::check_for_update("0.1.0", metadata_path());
  if (info.current_version != "0.1.0") std::abort();
  if (!info.error.empty()) {
    if (info.latest_version != "0.1.0" || info.update_available || !info.download_url.empty() ||
        !info.release_notes.empty())
      std::abort();
  } else if (info.update_available != varnock::version_less("0.1.0", info.latest_version)) {
    std::abort();
  }
  if (std::holds_alternative<std::string>(loaded) == info.error.empty()) std::abort();

  // The bytes as two version texts, split at the first line feed.
  const std::size_t cut = bytes.find('\n');
  const std::string_view a = bytes.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
  check_order(a, b);
  check_order(a, info.latest_version);
  return 0;
}
