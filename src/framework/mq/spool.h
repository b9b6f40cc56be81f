// The segment files of an outage buffer directory ("mq.buffer.dir"): the
// messages a broker client holds while its broker is away, kept on disk so
// that a stop, a crash or a kill of the process does not lose them.
//
// Messages are appended in publishing order to numbered segment files
// ("<broker>-<number>.seg", a new one every few MiB); a record is its length,
// the CRC-32 of its body and the body (topic, exchange, payload). Each
// message on disk is released once the broker has confirmed it (or it was
// dropped or refused); a segment whose messages are all released is
// removed. A process that opens the directory first reads the segments left
// by an earlier run, oldest first; a record cut short by a crash ends its
// segment. A lock on the directory keeps a second process out.
//
// An append is a write(2): once it returns, the message survives the end of
// the process (also SIGKILL). It survives a crash of the machine once the
// file is synced: after every append with a sync interval of 0, otherwise by
// a background thread at most `sync_every` after the append.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/result.h"

namespace vantor::framework::mq {

class Spool {
 public:
  struct Record {
    std::string topic;
    std::string exchange;
    std::string payload;
  };

  // Opens (creating it) the directory `dir` for the client of `broker`
  // ("mqtt", "rabbitmq"). Fails when the directory cannot be made or locked.
  static common::Result<std::unique_ptr<Spool>> Open(const std::string& dir,
                                                     const std::string& broker,
                                                     std::chrono::nanoseconds sync_every);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Hands every record left by an earlier run to `each`, oldest first, with
  // the segment it is in (for Release). Damaged tails are logged and
  // skipped. Call once, before the first Append.
  void Load(const std::function<void(uint64_t segment, Record r)>& each);

  // Appends a message; returns its segment (never 0).
  common::Result<uint64_t> Append(std::string_view topic, std::string_view exchange,
                                  std::string_view payload);
  // One message of `segment` is no longer needed. 0 is ignored.
  void Release(uint64_t segment);
  // Syncs what was appended to the disk.
  void Sync();

  const std::string& dir() const { return dir_; }

 private:
  Spool(std::string dir, std::string broker, std::chrono::nanoseconds sync_every, int lock_fd);
  std::string PathOf(uint64_t segment) const;
  // Closes the active segment (synced), removing it when nothing in it is
  // needed any more. mu_ held.
  void CloseActiveLocked();
  void RemoveLocked(uint64_t segment);
  void SyncLoop();

  const std::string dir_;
  const std::string broker_;
  const std::chrono::nanoseconds sync_every_;
  const int lock_fd_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, uint64_t> live_;  // guarded by mu_: segment -> messages not released
  uint64_t next_ = 1;                  // guarded by mu_: number of the next segment
  uint64_t active_ = 0;                // guarded by mu_: segment appended to, 0 none
  int fd_ = -1;                        // guarded by mu_: the active segment's file
  uint64_t active_bytes_ = 0;          // guarded by mu_
  bool dirty_ = false;                 // guarded by mu_: appended since the last sync
  bool stop_ = false;                  // guarded by mu_
  std::thread syncer_;
};

}  // namespace vantor::framework::mq
