// Table rows of the platform peer, kept in SQLite: a file when a path is
// given (rows survive a restart), else in memory. Rows are JSON objects per
// project and table, each with an "id".
//
// Safe for concurrent use (one connection behind a mutex).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vantor::platformpeer {

struct QueryResult {
  std::vector<common::Json> rows;
  int64_t total = 0;
};

class TableStore {
 public:
  // `path` empty: in memory.
  static common::Result<std::unique_ptr<TableStore>> Open(const std::string& path);
  ~TableStore();

  // The query is {"filter": {field: value, ...}, "limit": n, "skip": n};
  // fields compare equal as JSON values.
  common::Result<QueryResult> Query(const std::string& project, const std::string& table,
                                    const common::Json& query);
  common::Result<common::Json> Get(const std::string& project, const std::string& table,
                                   const std::string& id);  // null when absent
  common::Result<std::string> Insert(const std::string& project, const std::string& table,
                                     common::Json row);
  // Merges `changes` into the row (replace: the row becomes `changes`).
  // Returns whether the row existed.
  common::Result<bool> Update(const std::string& project, const std::string& table,
                              const std::string& id, const common::Json& changes, bool replace);
  common::Result<bool> Delete(const std::string& project, const std::string& table,
                              const std::string& id);

 private:
  TableStore() = default;
  common::Error Exec(const std::string& sql);
  common::Error Fail(const char* what);

  std::mutex mu_;  // guards db_
  sqlite3* db_ = nullptr;
};

}  // namespace vantor::platformpeer
