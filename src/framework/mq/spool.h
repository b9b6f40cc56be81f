// The segment files of an outage buffer directory ("mq.buffer.dir"): the
// messages a broker client holds while its broker is away, kept on disk so
// that a stop, a crash or a kill of the process does not lose them.
//
// Messages are appended in publishing order to numbered segment files
// ("<broker>-<number>.seg", a new one every few MiB). A record is a sync
// marker, the body's length, the record's number within its segment, a
// CRC-32 of those and of the body, then the body (topic, exchange,
// payload). Each message on disk is released once the broker has confirmed
// it (or it was dropped or refused); a segment whose messages are all
// released is removed.
//
// A process that opens the directory first reads the segments left by an
// earlier run, oldest first. Damage (a machine crash, a bad disk) costs only
// the damaged records: reading looks for the next marker that begins a
// valid record and goes on from there, and the record numbers tell how
// many were lost in between. Segments written before records had markers
// (they begin with a length, never with the marker) are still read, up to
// their first damaged record. A lock on the directory keeps a second
// process out.
//
// An append is a write(2): once it returns, the message survives the end of
// the process (also SIGKILL). It survives a crash of the machine once the
// file is synced: after every append with a sync interval of 0, otherwise by
// a background thread at most `sync_every` after the append. An append that
// fails (a full disk, an I/O error) leaves no partial record behind when
// the file can be cut back to where it was.
//
// Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"

namespace vantor::framework::mq {

// The writes a spool makes to its segment files. The default goes to the
// file system; a test hands in one whose writes fail as on a full disk.
// Called with the spool's lock held, so calls never overlap.
class SpoolFiles {
 public:
  virtual ~SpoolFiles() = default;
  // As write(2): the bytes written, or -1 with errno set.
  virtual ssize_t Write(int fd, const char* data, size_t n);
};

class Spool {
 public:
  struct Record {
    std::string topic;
    std::string exchange;
    std::string payload;
  };
  // What Load found.
  struct LoadStats {
    uint64_t kept = 0;     // records handed on
    uint64_t skipped = 0;  // records lost to damage (at least this many)
  };

  // Opens (creating it) the directory `dir` for the client of `broker`
  // ("mqtt", "rabbitmq"). Fails when the directory cannot be made or locked.
  // `files` null: the file system's own writes.
  static common::Result<std::unique_ptr<Spool>> Open(const std::string& dir,
                                                     const std::string& broker,
                                                     std::chrono::nanoseconds sync_every,
                                                     std::shared_ptr<SpoolFiles> files = nullptr);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Hands every record left by an earlier run to `each`, oldest first, with
  // the segment it is in (for Release). Damaged records are skipped, with a
  // Warn line per damaged segment that counts them. Call once, before the
  // first Append.
  LoadStats Load(const std::function<void(uint64_t segment, Record r)>& each);

  // Appends a message; returns its segment (never 0).
  common::Result<uint64_t> Append(std::string_view topic, std::string_view exchange,
                                  std::string_view payload);
  // One message of `segment` is no longer needed. 0 is ignored.
  void Release(uint64_t segment);
  // Syncs what was appended to the disk.
  void Sync();

  const std::string& dir() const { return dir_; }

 private:
  Spool(std::string dir, std::string broker, std::chrono::nanoseconds sync_every, int lock_fd,
        std::shared_ptr<SpoolFiles> files);
  std::string PathOf(uint64_t segment) const;
  // Reads one segment file's records into `each`; adds to `stats`.
  void LoadSegment(uint64_t segment, const std::string& data,
                   const std::function<void(uint64_t, Record)>& each, LoadStats& stats)
      VANTOR_REQUIRES(mu_);
  // Closes the active segment (synced), removing it when nothing in it is
  // needed any more.
  void CloseActiveLocked() VANTOR_REQUIRES(mu_);
  void RemoveLocked(uint64_t segment) VANTOR_REQUIRES(mu_);
  void SyncLoop();

  const std::string dir_;
  const std::string broker_;
  const std::chrono::nanoseconds sync_every_;
  const int lock_fd_;
  const std::shared_ptr<SpoolFiles> files_;

  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, uint64_t> live_ VANTOR_GUARDED_BY(mu_);  // segment -> messages not released
  uint64_t next_ VANTOR_GUARDED_BY(mu_) = 1;                  // number of the next segment
  uint64_t active_ VANTOR_GUARDED_BY(mu_) = 0;                // segment appended to, 0 none
  int fd_ VANTOR_GUARDED_BY(mu_) = -1;                        // the active segment's file
  uint64_t active_bytes_ VANTOR_GUARDED_BY(mu_) = 0;
  uint32_t active_records_ VANTOR_GUARDED_BY(mu_) = 0;  // records appended to it
  bool dirty_ VANTOR_GUARDED_BY(mu_) = false;           // appended since the last sync
  bool stop_ VANTOR_GUARDED_BY(mu_) = false;
  std::thread syncer_;
};

}  // namespace vantor::framework::mq
