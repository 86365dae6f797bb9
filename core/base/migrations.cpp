// The migration table of space databases. Append-only: a released version's text never changes, and a
// new schema change is always a new version. The texts live in schema/, one file per era.
#include <array>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/error.h"
#include "base/schema/history.h"

namespace qv::db {
namespace {

struct Table {
  std::vector<std::string> texts;
  std::vector<Migration> entries;
};

Table build_table() {
  Table table;
  for (auto era : {schema::notes_era_texts, schema::items_era_texts, schema::runner_era_texts})
    for (std::string& text : era()) table.texts.push_back(std::move(text));
  if (table.texts.size() != static_cast<size_t>(kCurrentVersion)) panic("migration history is not 37 texts long");
  for (size_t i = 0; i < table.texts.size(); ++i) {
    const int64_t version = static_cast<int64_t>(i) + 1;
    // Version 36 drops and rebuilds items, which five tables reference.
    const ForeignKeys mode = version == 36 ? ForeignKeys::DisabledDuringBody : ForeignKeys::Enforced;
    table.entries.push_back(Migration{version, mode, table.texts[i]});
  }
  return table;
}

}  // namespace

std::span<const Migration> migrations() {
  static const Table table = build_table();
  return table.entries;
}

}  // namespace qv::db
