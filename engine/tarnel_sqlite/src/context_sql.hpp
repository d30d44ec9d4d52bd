// The tables of the SQLite context store: one row record per table and its
// columns, in table order. Every row keeps the record's canonical text
// beside the columns it is looked up by.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "sqlite_table.hpp"

namespace tarnel::sqlite {

// Schema version of the context tables, under "context_store_version".
inline constexpr int kContextStoreVersion = 1;

// One history record of a feed.
struct HistoryRow {
  std::string owner_id;
  std::string feed_id;
  std::int64_t sequence = 0;
  std::string record_id;
  std::string message_id;
  std::string canonical;
};

inline constexpr graph::SqlColumn<HistoryRow> kHistoryColumns[] = {
    {"owner_id", &HistoryRow::owner_id},
    {"feed_id", &HistoryRow::feed_id},
    {"sequence", nullptr, &HistoryRow::sequence},
    {"record_id", &HistoryRow::record_id},
    {"message_id", &HistoryRow::message_id},
    {"canonical", &HistoryRow::canonical},
};

inline constexpr Table<HistoryRow, std::size(kHistoryColumns)> kHistoryTable{
    "tarnel_ctx_history", kHistoryColumns, nullptr,
    "PRIMARY KEY (owner_id, feed_id, sequence), UNIQUE (owner_id, feed_id, message_id)"};

// One artifact of an owner.
struct ArtifactRow {
  std::string owner_id;
  std::string artifact_id;
  std::string canonical;
};

inline constexpr graph::SqlColumn<ArtifactRow> kArtifactColumns[] = {
    {"owner_id", &ArtifactRow::owner_id},
    {"artifact_id", &ArtifactRow::artifact_id},
    {"canonical", &ArtifactRow::canonical},
};

inline constexpr Table<ArtifactRow, std::size(kArtifactColumns)> kArtifactTable{
    "tarnel_ctx_artifacts", kArtifactColumns, nullptr, "PRIMARY KEY (owner_id, artifact_id)"};

}  // namespace tarnel::sqlite
