#pragma once

// The encounter history as a CSV file for spreadsheets: UTF-8, RFC 4180 quoting with CRLF line
// ends, and no cell that a spreadsheet would run as a formula. The file is replaced atomically:
// a failed or cancelled export leaves the old file as it was.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace varnock {

// The header row's titles, in column order.
inline constexpr std::array<std::string_view, 9> EXPORT_COLUMNS = {
    "Display Name", "Comparison Key", "Game",          "Zone", "Time (UTC)",
    "Confidence",   "Label",          "Lookup Source", "Match"};

// Appends one cell as the file holds it: ill-formed UTF-8 replaced by U+FFFD; a cell beginning with
// =, +, -, @, tab or carriage return gets a ' in front, so a spreadsheet shows it as text instead of
// running it; a cell holding a quote, comma, CR or LF is quoted, its quotes doubled.
void append_csv_cell(std::string& out, std::string_view value);
std::string csv_cell(std::string_view value);

// A stored time as ISO 8601 UTC to the second (2024-05-01T12:34:56Z); text that is no time is
// kept as it is.
std::string export_time(std::string_view stored);

// The player's label as the dashboard shows it: the label of the player's highest confidence,
// else of the encounter's confidence.
std::string export_label(std::int64_t player_highest_confidence, std::int64_t encounter_confidence);

// The rows between two progress reports.
inline constexpr std::size_t EXPORT_PROGRESS_STEP = 1000;

struct ExportOptions {
  std::optional<RowId> match_id;  // one match; nullopt for every match
  // Called on the exporting thread with (rows done, rows in all): every EXPORT_PROGRESS_STEP rows
  // and once when every row is formatted, before the file is written.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Read between rows; once true the export stops and writes nothing.
  const std::atomic<bool>* cancel = nullptr;
};

struct ExportResult {
  enum class Status { Written, Cancelled, Failed };
  Status status = Status::Failed;
  std::size_t rows = 0;  // rows written (header excluded)
  std::string error;     // why it failed, for the user

  bool ok() const { return status == Status::Written; }
};

// Writes the encounters (oldest first) with a header row to file. A database or file failure is
// a Failed result with its reason, never an exception. The connection is used on the calling
// thread only: an export off the GUI thread opens its own VarnockDB on the same file.
ExportResult export_history_csv(VarnockDB& db, const std::filesystem::path& file,
                                const ExportOptions& options = {});

}  // namespace varnock
