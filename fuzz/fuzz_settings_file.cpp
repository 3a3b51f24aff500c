// Arbitrary bytes as settings.json, read from disk as the program reads it: opening must never
// crash, every typed read must answer, and the text a save would write must read back to the
// same values.
// link: varnock_storage

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/settings.h"

namespace {

// One file per process, rewritten for every input.
const std::filesystem::path& settings_path() {
  static const std::filesystem::path path = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("varnock-fuzz-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir / "settings.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(settings_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  varnock::MemorySecretStore store;
  varnock::AppSettings settings(store, settings_path());
  if (!settings.open_status().ok())
    std::abort();  // the memory store never fails; the file never blocks opening

  const varnock::ordered_json all = settings.redacted();
  for (const auto& [key, value] : all.items()) {
    settings.get(key);
    settings.get_bool(key, true);
    settings.get_int(key, -7);
  }
  settings.api_config();

  // What a save writes (keys sorted, secrets left out) reads back to the very values.
  varnock::ordered_json file = varnock::ordered_json::object();
  for (const auto& [key, value] : all.items())
    if (key != "api.device_token") file[key] = value;
  const std::string text = varnock::to_indented_json(file, /*sort_keys=*/true);
  const auto back = varnock::parse_json(text);
  if (!back || !back->is_object() || back->size() != file.size()) std::abort();
  for (const auto& [key, value] : file.items()) {
    const auto found = back->find(key);
    // Sorting reorders the members of nested objects too, so compare them as unordered maps.
    if (found == back->end() || nlohmann::json::parse(found->dump()) != nlohmann::json::parse(value.dump()))
      std::abort();
  }
  for (unsigned char c : text)
    if (c >= 0x80) std::abort();  // the writer escapes everything outside ASCII
  return 0;
}
