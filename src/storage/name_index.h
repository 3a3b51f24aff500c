#pragma once

// The comparison key of every player's display name, in id order. The search for "the same player
// under a slightly different name" runs over it instead of reading and keying the whole players
// table for every new name. It is trusted only while neither another connection (data_version)
// nor an unexpected change through this one (total_changes) has touched the file since it was
// last brought up to date; each write that changes names tells it what it changed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/sqlite.h"

namespace varnock {

using RowId = std::int64_t;

class PlayerNameIndex {
 public:
  struct Entry {
    RowId id = 0;
    std::string key;
    std::size_t length = 0;  // code points
    bool ascii = true;
    bool operator==(const Entry&) const = default;
  };
  // What a write did to the names: a player's display name now keys as `key`, a player is gone,
  // or every player is gone.
  struct Edit {
    enum class Kind { kSet, kRemove, kClear } kind = Kind::kSet;
    RowId id = 0;
    std::string key;
  };

  explicit PlayerNameIndex(Connection& conn) : conn_(conn) {}

  // Up to date with the file as this connection sees it.
  bool current() const;
  // Rebuilds from the players table when not current.
  void ensure();
  const std::vector<Entry>& entries() const { return entries_; }

  // Commits a write's transaction. was_current is current() taken before the write made its
  // changes: then the write's own edits keep the index current; otherwise it is rebuilt later.
  void commit(Transaction& tx, bool was_current, const std::vector<Edit>& edits);

  // The index as a fresh read of the players table gives it.
  std::vector<Entry> read_from_table();

 private:
  struct Stamp {
    std::int64_t data_version = -1;
    std::int64_t total_changes = -1;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const { return {conn_.data_version(), conn_.total_changes()}; }
  void apply(const Edit& edit);
  // The comparison key of a stored display name, remembered across rebuilds.
  const std::string& key_of_display(std::string_view display_name);

  Connection& conn_;
  std::vector<Entry> entries_;
  bool valid_ = false;
  Stamp stamp_;
  std::unordered_map<std::string, std::string> display_keys_;
};

}  // namespace varnock
