#pragma once

// The layout of the encounter database and the steps that bring a file of an earlier layout up
// to it.

#include "storage/sqlite.h"

namespace varnock {

// Creates what is missing: tables, the players columns an earlier layout lacks, the indexes.
// Runs in the caller's transaction; a file already up to date is only read.
void apply_schema(Connection& conn);

}  // namespace varnock
