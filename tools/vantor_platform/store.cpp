/*
 * Keeps JSON rows as text in a single SQLite table, addressed by project, table name and id. Open
 * creates the schema before handing out a store, and the row methods then prepare a statement,
 * bind it and step it while holding mu_ on the shared connection. SQL sees just the key columns,
 * so Query parses the stored text and filters in C++. The id lives both in its column and inside
 * the JSON, and the writers set the two from the same value so that lookups and filters agree.
 */
#include "vantor_platform/store.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>

namespace vantor::platformpeer {

namespace {

// A 24-hex-digit id in the platform's object-id form: time, then random.
std::string NewID() {
  // Starts at a random value and is masked to 24 bits when printed, so the suffix after ffffff is
  // 000000. Within one second, ids of this process differ by this part.
  static std::atomic<uint32_t> counter{std::random_device{}()};
  uint32_t t = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  // Fixed for the life of the process: 32 random bits shifted left by 8, with the process id XORed
  // in, which fills the 40 bits printed below.
  static const uint64_t rnd = (static_cast<uint64_t>(std::random_device{}()) << 8) ^ getpid();
  // 8 + 10 + 6 hex digits plus the terminating NUL make 25.
  char buf[25];
  std::snprintf(buf, sizeof(buf), "%08x%010llx%06x", t,
                static_cast<unsigned long long>(rnd & 0xffffffffffULL), counter++ & 0xffffff);
  return buf;
}

// Finalizes the statement on every return path; a null handle is a no-op. Declare it after the
// lock guard, so that it is destroyed while mu_ is still held.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// An empty or non-object filter matches every row. A field missing from the row fails even against
// a null filter value: {"a": null} doesn't match {"b": 1}.
bool Matches(const common::Json& row, const common::Json& filter) {
  if (!filter.is_object()) return true;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto at = row.find(it.key());
    if (at == row.end() || *at != it.value()) return false;
  }
  return true;
}

}  // namespace

common::Result<std::unique_ptr<TableStore>> TableStore::Open(const std::string& path) {
  std::unique_ptr<TableStore> s(new TableStore());
  std::string name = path.empty() ? ":memory:" : path;
  // SQLite may hand back a handle even when opening fails; it sits in db_ already, so the
  // destructor closes it after Fail has read its message.
  if (sqlite3_open_v2(name.c_str(), &s->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    return s->Fail("open");
  }
  // Waits up to 5 seconds for a lock held by another connection to the same file before a
  // statement fails as busy.
  sqlite3_busy_timeout(s->db_, 5000);
  // seq grows with each insert and gives Query its order; an update leaves it alone, so a changed
  // row keeps its place. The UNIQUE constraint turns a repeated id into an insert error and lets
  // Get stop after one step.
  if (common::Error e =
          s->Exec("CREATE TABLE IF NOT EXISTS rows (project TEXT NOT NULL, tbl TEXT NOT NULL, "
                  "id TEXT NOT NULL, data TEXT NOT NULL, seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "UNIQUE(project, tbl, id))");
      !e.ok()) {
    return e;
  }
  return s;
}

TableStore::~TableStore() { sqlite3_close(db_); }

// The message is that of the latest call on the connection, so call this right after the failure
// and, once the store is shared, with mu_ held. db_ is null if SQLite couldn't allocate a handle.
common::Error TableStore::Fail(const char* what) {
  return common::Error(std::string("sqlite ") + what + ": " +
                       (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

common::Error TableStore::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // Copied first, because the message belongs to SQLite and has to be released with
    // sqlite3_free.
    std::string text = msg ? msg : "error";
    sqlite3_free(msg);
    return common::Error("sqlite: " + text);
  }
  return common::Error();
}

common::Result<QueryResult> TableStore::Query(const std::string& project, const std::string& table,
                                              const common::Json& query) {
  common::Json filter = common::Json::object();
  // A negative limit means no limit. Values that aren't integers are ignored and leave these
  // defaults.
  int64_t limit = -1, skip = 0;
  if (query.is_object()) {
    if (auto f = query.find("filter"); f != query.end()) filter = *f;
    if (auto l = query.find("limit"); l != query.end() && l->is_number_integer()) limit = *l;
    if (auto s = query.find("skip"); s != query.end() && s->is_number_integer()) skip = *s;
  }
  std::lock_guard<std::mutex> lk(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT data FROM rows WHERE project=? AND tbl=? ORDER BY seq", -1,
                         &st.s, nullptr) != SQLITE_OK) {
    return Fail("prepare");
  }
  sqlite3_bind_text(st.s, 1, project.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, table.c_str(), -1, SQLITE_TRANSIENT);
  QueryResult out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    auto row = common::ParseJSON(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
    if (!row.ok() || !Matches(*row, filter)) continue;
    // Counted before skip and limit apply, so the loop runs on to the last row even when the page
    // is full. With 5 matches, skip 1 and limit 2, rows holds the 2nd and 3rd match and total is
    // 5; limit 0 yields just the total.
    ++out.total;
    if (out.total <= skip) continue;
    if (limit >= 0 && static_cast<int64_t>(out.rows.size()) >= limit) continue;
    out.rows.push_back(std::move(*row));
  }
  if (rc != SQLITE_DONE) return Fail("query");
  return out;
}

common::Result<common::Json> TableStore::Get(const std::string& project, const std::string& table,
                                             const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT data FROM rows WHERE project=? AND tbl=? AND id=?", -1, &st.s,
                         nullptr) != SQLITE_OK) {
    return Fail("prepare");
  }
  sqlite3_bind_text(st.s, 1, project.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 3, id.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return common::Json();
  if (rc != SQLITE_ROW) return Fail("get");
  // The column text belongs to the statement, so it's parsed here, before st is finalized.
  return common::ParseJSON(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
}

common::Result<std::string> TableStore::Insert(const std::string& project, const std::string& table,
                                               common::Json row) {
  std::string id = NewID();
  // Replaces an "id" supplied by the caller; row is a copy, so the caller's value stays as it was.
  row["id"] = id;
  auto text = common::EncodeJSON(row);
  VANTOR_RETURN_IF_ERROR(text);
  std::lock_guard<std::mutex> lk(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_, "INSERT INTO rows (project, tbl, id, data) VALUES (?,?,?,?)", -1,
                         &st.s, nullptr) != SQLITE_OK) {
    return Fail("prepare");
  }
  sqlite3_bind_text(st.s, 1, project.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 3, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 4, text->c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Fail("insert");
  return id;
}

common::Result<bool> TableStore::Update(const std::string& project, const std::string& table,
                                        const std::string& id, const common::Json& changes,
                                        bool replace) {
  // Get locks mu_ itself and the mutex isn't recursive, so this call has to come before the lock
  // below.
  auto current = Get(project, table, id);
  VANTOR_RETURN_IF_ERROR(current);
  if (current->is_null()) return false;
  common::Json row = replace ? changes : *current;
  if (!replace) {
    // The merge is shallow: {"a": {"b": 1}} changed by {"a": {"c": 2}} becomes {"a": {"c": 2}}. A
    // null value is stored as null and doesn't remove the field.
    for (auto it = changes.begin(); it != changes.end(); ++it) row[it.key()] = it.value();
  }
  // Set after the merge or replacement, so changes can't give the row an id that differs from its
  // key column.
  row["id"] = id;
  auto text = common::EncodeJSON(row);
  VANTOR_RETURN_IF_ERROR(text);
  std::lock_guard<std::mutex> lk(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_, "UPDATE rows SET data=? WHERE project=? AND tbl=? AND id=?", -1,
                         &st.s, nullptr) != SQLITE_OK) {
    return Fail("prepare");
  }
  sqlite3_bind_text(st.s, 1, text->c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, project.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 3, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 4, id.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Fail("update");
  // The count belongs to the connection, so it's read before mu_ is released and another write can
  // alter it. SQLite counts a matched row even if its text is unchanged.
  return sqlite3_changes(db_) > 0;
}

common::Result<bool> TableStore::Delete(const std::string& project, const std::string& table,
                                        const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_, "DELETE FROM rows WHERE project=? AND tbl=? AND id=?", -1, &st.s,
                         nullptr) != SQLITE_OK) {
    return Fail("prepare");
  }
  sqlite3_bind_text(st.s, 1, project.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 3, id.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Fail("delete");
  // Deleting an absent row is not an error; it gives false.
  return sqlite3_changes(db_) > 0;
}

}  // namespace vantor::platformpeer
