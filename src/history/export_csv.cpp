/*
 * Builds the whole CSV text in memory and then puts it in place with one atomic file replacement.
 * The database hands over rows through a visitor, which checks for cancelling, formats the row
 * into the buffer and reports progress; returning false from it ends the visit. Text cells pass
 * through append_csv_cell, which mends the encoding, guards against formulas and quotes where
 * needed, while numbers are appended directly. A read failure or a cancel noticed before the write
 * returns early, with the file untouched.
 */
#include "history/export_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "identity/scoring.h"
#include "recognition/unicode_text.h"
#include "storage/json_text.h"
#include "storage/time_stamps.h"

namespace varnock {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_number(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room and ec needs no check.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_well_formed_cell(std::string& out, std::string_view value) {
  const bool formula_like = !value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' ||
                                               value[0] == '@' || value[0] == '\t' || value[0] == '\r');
  const bool quoted = value.find_first_of("\",\r\n") != std::string_view::npos;
  if (quoted) out += '"';
  // The apostrophe goes inside the quotes, where a CSV reader sees it as the cell's first
  // character: =A1,"x" becomes "'=A1,""x""".
  if (formula_like) out += '\'';
  if (!quoted) {
    out.append(value);
    return;
  }
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool is_stored_utc_form(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00, the form every write of this program uses
  if (t.size() < 25 || t.substr(t.size() - 6) != "+00:00") return false;
  // A d stands for one digit, any other character for itself. These 19 characters and the six of
  // the offset make up the minimum of 25 checked above, so t[i] stays in range.
  static constexpr std::string_view PATTERN = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < PATTERN.size(); ++i) {
    const char want = PATTERN[i];
    if (want == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return false;
  }
  const std::string_view fraction = t.substr(PATTERN.size(), t.size() - 6 - PATTERN.size());
  if (fraction.empty()) return true;
  // A dot needs at least one digit after it; the number of digits is otherwise free.
  return fraction.size() > 1 && fraction[0] == '.' &&
         std::all_of(fraction.begin() + 1, fraction.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void append_csv_cell(std::string& out, std::string_view value) {
  // ASCII text is already valid UTF-8, so it skips the sanitizing pass.
  if (is_ascii(value)) {
    append_well_formed_cell(out, value);
  } else {
    append_well_formed_cell(out, unicode::sanitize_utf8(value));
  }
}

std::string csv_cell(std::string_view value) {
  std::string out;
  append_csv_cell(out, value);
  return out;
}

// Whole seconds: a reader's spreadsheet has no use for the stored microseconds.
std::string export_time(std::string_view stored) {
  // The usual form needs no date arithmetic: 2024-05-01T12:34:56.789000+00:00 is cut after the
  // seconds and becomes 2024-05-01T12:34:56Z.
  if (is_stored_utc_form(stored)) return std::string(stored.substr(0, 19)) + "Z";
  const std::optional<double> seconds = parse_iso8601(stored);
  if (!seconds || !std::isfinite(*seconds)) return std::string(stored);
  // Rounding down matches the cut made above, also before 1970, where -0.5 must become -1 and not
  // 0.
  const double whole = std::floor(*seconds);
  const std::string text = format_utc_micros(static_cast<std::int64_t>(whole) * 1'000'000);
  return text.substr(0, 19) + "Z";
}

std::string export_label(std::int64_t player_highest_confidence, std::int64_t encounter_confidence) {
  // Zero means that the player has no figure of its own; any other value, even a negative one,
  // wins over the encounter's.
  const std::int64_t confidence = player_highest_confidence != 0 ? player_highest_confidence : encounter_confidence;
  // Clamped before the narrowing cast, so that a stored value beyond int's range keeps its sign
  // and stays extreme instead of wrapping.
  const std::int64_t clamped = std::clamp<std::int64_t>(confidence, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max());
  return label_for_confidence(static_cast<int>(clamped));
}

ExportResult export_history_csv(VarnockDB& db, const std::filesystem::path& file, const ExportOptions& options) {
  ExportResult result;
  std::string out;
  for (std::size_t c = 0; c < EXPORT_COLUMNS.size(); ++c) {
    if (c > 0) out += ',';
    append_csv_cell(out, EXPORT_COLUMNS[c]);
  }
  out += "\r\n";

  bool cancelled = false;
  std::size_t total = 0;
  try {
    const auto visit = [&](const VarnockDB::ExportEncounterRow& row, std::size_t rows_in_all) {
      total = rows_in_all;
      // Relaxed order is enough, because the flag announces no other data.
      if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
        cancelled = true;
        return false;
      }
      // The row count is first known here. At an estimated 96 bytes a row, 1000 rows reserve 96000
      // bytes beyond the header, which avoids repeated regrowth.
      if (result.rows == 0) out.reserve(out.size() + rows_in_all * 96);
      append_csv_cell(out, row.display_name);
      out += ',';
      append_csv_cell(out, row.comparison_key);
      out += ',';
      append_csv_cell(out, row.game_name);
      out += ',';
      append_csv_cell(out, row.source_zone);
      out += ',';
      append_csv_cell(out, export_time(row.seen_at));
      out += ',';
      const std::size_t before = out.size();
      append_number(out, row.confidence);
      if (out[before] == '-') out.insert(before, 1, '\'');  // a negative figure guarded like any cell
      out += ',';
      append_csv_cell(out, export_label(row.player_highest_confidence, row.confidence));
      out += ',';
      append_csv_cell(out, row.best_source_name);
      out += ',';
      // A row without a match leaves this last cell empty; the comma before it is already written,
      // so the column count holds.
      if (row.match_id) append_number(out, *row.match_id);
      out += "\r\n";
      ++result.rows;
      if (options.progress && result.rows % EXPORT_PROGRESS_STEP == 0) options.progress(result.rows, rows_in_all);
      return true;
    };
    db.visit_export_rows(options.match_id, visit);
  } catch (const std::exception& e) {
    result.status = ExportResult::Status::Failed;
    result.error = std::string("cannot read the history: ") + e.what();
    return result;
  }
  // Catches a flag raised after the last row's check, or when there were no rows to visit. From
  // here on the flag is not read again.
  if (cancelled || (options.cancel && options.cancel->load())) {
    result.status = ExportResult::Status::Cancelled;
    return result;
  }
  // The total stays 0 if no row was visited, so an empty history reports 0 of 0.
  if (options.progress) options.progress(result.rows, std::max(total, result.rows));

  const std::string error = replace_file_atomically(file, out);
  if (!error.empty()) {
    result.status = ExportResult::Status::Failed;
    result.error = error;
    return result;
  }
  result.status = ExportResult::Status::Written;
  return result;
}

}  // namespace varnock
