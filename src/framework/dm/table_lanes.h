// Per-table lanes for the commands that arrive on the driver-manager streams
// (run, write-tag and batch-run requests). Commands of one table run one
// after another in arrival order, as the driver runs them under the table's
// command lock anyway; commands of different tables run side by side. A
// table's waiting commands are kept here and hold no thread: each table with
// work takes one worker of the runner, whatever the number of its waiting
// commands. At most `limit` commands of one table wait; `Submit` refuses
// more at once and never blocks; so does a table beyond `max_tables` with
// work at once.
//
// Safe for concurrent use. The destructor lets every started lane finish.
#pragma once

#include "common/mutex.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "framework/dm/task_runner.h"

namespace vantor::framework::dm {

class TableLanes {
 public:
  // At most `max_tables` tables run a command at once, and as many more may
  // wait for a worker.
  explicit TableLanes(size_t max_tables) : runner_(max_tables, max_tables) {}
  TableLanes(const TableLanes&) = delete;
  TableLanes& operator=(const TableLanes&) = delete;

  enum class Outcome {
    kQueued,  // `fn` runs after the table's earlier commands
    kFull,    // `limit` commands of the table wait already; `fn` dropped
    kBusy,    // no worker can take another table now, or shutting down; `fn` dropped
  };
  Outcome Submit(const std::string& table, size_t limit, std::function<void()> fn);

  // Commands of `table` waiting (not counting the one running).
  size_t Waiting(const std::string& table) const;

 private:
  struct Lane {
    std::deque<std::function<void()>> waiting;
    bool running = false;
  };
  // Runs the lane's commands until it is empty, then removes it.
  void Drain(const std::string& table);

  mutable common::Mutex mu_;
  std::map<std::string, Lane> lanes_ VANTOR_GUARDED_BY(mu_);  // only tables with work
  // Declared last: destroyed first, it finishes the lanes' work while the
  // lanes still exist.
  TaskRunner runner_;
};

}  // namespace vantor::framework::dm
