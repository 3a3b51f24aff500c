// Identification: look a stored detection up, score it, store the scored results, announce hits.

#include <QComboBox>
#include <algorithm>
#include <set>

#include "app/main_window.h"
#include "identity/lookup.h"
#include "identity/scoring.h"

namespace varnock {

void MainWindow::lookup_and_score(RowId player_id, const std::string& username) {
  const std::string game = game_combo->currentText().toStdString();
  std::vector<LookupResult> results = lookup_engine->lookup_username(username, player_id, game, "");

  const std::optional<PlayerRow> player = db.player(player_id);
  const int previous = static_cast<int>(player ? player->total_detections - 1 : -1);
  const Score score = score_lookup(username, results, std::max(previous, 0));

  for (LookupResult& result : results) {
    result.confidence = score.confidence;
    if (!result.cached) db.save_lookup_result(player_id, result);
  }

  if (score.confidence < settings.get_int("notifications.minimum_confidence", 80)) return;

  std::set<std::string> names;  // distinct, code-point order
  std::string source_type;
  bool have_type = false;
  for (const LookupResult& result : results) {
    if (result.has_error()) continue;
    names.insert(result.source_name);
    if (!have_type) {
      source_type = result.source_type;
      have_type = true;
    }
  }
  std::string summary;
  bool first = true;
  for (const std::string& name : names) {
    if (!first) summary += " + ";
    summary += name;
    first = false;
  }
  // An empty join (no source, or one without a name) reads as a public source.
  if (summary.empty()) summary = "public source";
  notify_player_match(username, score.confidence, summary, source_type, score.label);
}

void MainWindow::notify_player_match(const std::string& username, int confidence,
                                     const std::string& source_summary, const std::string& source_type,
                                     const std::string& verification_status) {
  MatchInputs inputs;
  inputs.source_type = source_type;
  inputs.verification_status = verification_status;
  if (notifications->notify_match(username, confidence, source_summary, inputs))
    show_dashboard_popup(username, confidence, source_summary);
}

}  // namespace varnock
