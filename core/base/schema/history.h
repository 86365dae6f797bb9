// The texts of the migration history, by era. Each function gives the finished texts of its versions
// in ascending order; migrations.cpp puts them into the one table.
#pragma once

#include <string>
#include <vector>

namespace qv::schema {

// Versions 1-14: notes and tasks in two tables, ending with their merge into items.
std::vector<std::string> notes_era_texts();
// Versions 15-28: pictures, the achievement archive, the device identity, the op log, fractional
// keys, the trusted-write flag, the quarantine and the space name.
std::vector<std::string> items_era_texts();
// Versions 29-37: bodies the runner wraps in its own transaction.
std::vector<std::string> runner_era_texts();

}  // namespace qv::schema
