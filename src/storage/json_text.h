#pragma once

// The one place that writes JSON text. Every writer escapes each character outside ASCII as
// \uXXXX (lower-case hex, surrogate pairs above U+FFFF) and writes floats in their shortest
// round-trip form with a ".0" kept on whole numbers. Reading keeps member order.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnock {

using ordered_json = nlohmann::ordered_json;

// One line: members separated by ", ", keys from values by ": ". Keys keep their order
// unless sort_keys is set (then sorted by code point).
std::string to_compact_json(const ordered_json& value, bool sort_keys = false);

// Two-space indentation, one member or element per line, "[]" / "{}" for empty containers,
// no newline after the closing brace. Keys sorted by code point when sort_keys is set.
std::string to_indented_json(const ordered_json& value, bool sort_keys);

// Parses UTF-8 JSON text; nullopt for anything that is not valid JSON (a BOM, invalid UTF-8,
// trailing garbage) or that nests containers more than 512 deep. Never throws.
std::optional<ordered_json> parse_json(std::string_view text);

// Replaces the file at path with bytes so that a crash or a full disk leaves either the old
// file or the new one, never a torn one: a temporary file in the same directory, flushed to
// disk, then renamed over the target. The temporary files that writers killed part-way left
// beside the target are removed first. Returns an error text, empty on success.
std::string replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace varnock
