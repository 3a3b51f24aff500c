#include "storage/name_index.h"

#include <algorithm>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {

namespace {
// The remembered keys of display names are a pure cache; past this size it starts over.
constexpr std::size_t DISPLAY_KEY_CACHE_LIMIT = 1u << 18;
}  // namespace

bool PlayerNameIndex::current() const {
  return valid_ && stamp() == stamp_;
}

const std::string& PlayerNameIndex::key_of_display(std::string_view display_name) {
  auto it = display_keys_.find(std::string(display_name));
  if (it != display_keys_.end()) return it->second;
  if (display_keys_.size() >= DISPLAY_KEY_CACHE_LIMIT) display_keys_.clear();
  return display_keys_.emplace(std::string(display_name), comparison_key_for(display_name)).first->second;
}

std::vector<PlayerNameIndex::Entry> PlayerNameIndex::read_from_table() {
  std::vector<Entry> index;
  // A player's stored key is the key of its canonical name, so while the display name still
  // equals the canonical name the stored key is the display name's key. Only players renamed
  // by a later sighting have their display name keyed afresh (and remembered).
  Statement s =
      conn_.prepare("SELECT id, display_name, canonical_name, normalized_name FROM players ORDER BY id");
  while (s.step()) {
    Entry entry;
    entry.id = s.get_int64(0);
    const std::string_view display = s.get_text_view(1);
    entry.key = display == s.get_text_view(2) ? s.get_text(3) : key_of_display(display);
    entry.length = unicode::code_point_count(entry.key);
    entry.ascii = unicode::is_printable_ascii(entry.key);
    index.push_back(std::move(entry));
  }
  return index;
}

void PlayerNameIndex::ensure() {
  if (current()) return;
  // Taken before reading, so a commit that slips in meanwhile only causes another rebuild.
  const Stamp before = stamp();
  entries_ = read_from_table();
  valid_ = true;
  stamp_ = before;
}

void PlayerNameIndex::apply(const Edit& edit) {
  if (edit.kind == Edit::Kind::kClear) {
    entries_.clear();
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), edit.id,
                             [](const Entry& e, RowId id) { return e.id < id; });
  const bool present = it != entries_.end() && it->id == edit.id;
  if (edit.kind == Edit::Kind::kRemove) {
    if (present) entries_.erase(it);
    return;
  }
  Entry entry{edit.id, edit.key, unicode::code_point_count(edit.key), unicode::is_printable_ascii(edit.key)};
  if (present) {
    *it = std::move(entry);
  } else {
    entries_.insert(it, std::move(entry));
  }
}

void PlayerNameIndex::commit(Transaction& tx, bool was_current, const std::vector<Edit>& edits) {
  const Stamp after_write = was_current ? stamp() : Stamp{};
  tx.commit();
  // Inside a caller's own transaction the outer one may still roll back: trust nothing then.
  if (!was_current || conn_.in_transaction()) {
    valid_ = false;
    return;
  }
  for (const auto& edit : edits) apply(edit);
  stamp_ = after_write;
}

}  // namespace varnock
