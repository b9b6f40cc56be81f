/*
 * Turns messages into checksummed records in append-only segment files and deletes each file once
 * nothing in it is wanted. Open takes the lock and builds the object; Load fills the per-segment
 * counts in live_ and moves next_ past the numbers found; after that Append raises a count and
 * Release lowers it. mu_ guards this state, and the functions ending in Locked expect it held.
 * Load has to precede the first Append, because a segment is opened with O_TRUNC under the number
 * next_, which would otherwise wipe messages still kept there.
 */
#include "framework/mq/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "logger/logger.h"

namespace vantor::framework::mq {

namespace {

// A new segment is begun once the active one holds this many bytes, so that
// delivered messages give their disk space back soon.
constexpr uint64_t kSegmentBytes = 4 << 20;
// A record larger than this is taken for damage when reading.
constexpr uint32_t kMaxRecord = 512u << 20;

common::Error SysError(const std::string& what, int err) {
  return common::Error(what + ": " + std::strerror(err));
}

// Lowest byte first whatever the host's byte order, so 0x0102 is stored as 02 01 00 00; GetU32
// reads the same order back.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // Without the cast to uint8_t a byte above 0x7F could be sign-extended and overwrite the higher
  // bytes in the OR.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

uint32_t Crc(std::string_view body) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

common::Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir,
                                                   const std::string& broker,
                                                   std::chrono::nanoseconds sync_every) {
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return SysError("outage buffer directory " + dir, errno);
  }
  // The lock file carries the broker's name, so clients of different brokers can share one
  // directory.
  std::string lock = dir + "/" + broker + ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("outage buffer directory " + dir, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return common::Error("outage buffer directory " + dir + " is in use by another process");
    }
    return SysError("outage buffer directory " + dir, err);
  }
  return std::unique_ptr<Spool>(new Spool(dir, broker, sync_every, fd));
}

Spool::Spool(std::string dir, std::string broker, std::chrono::nanoseconds sync_every, int lock_fd)
    : dir_(std::move(dir)), broker_(std::move(broker)), sync_every_(sync_every), lock_fd_(lock_fd) {
  // With an interval of zero or less there is no thread, and Append syncs each record itself.
  if (sync_every_ > std::chrono::nanoseconds::zero()) {
    syncer_ = std::thread([this] { SyncLoop(); });
  }
}

Spool::~Spool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before mu_ is taken below: the thread needs mu_ to wake up and see stop_, so holding it
  // here would deadlock.
  if (syncer_.joinable()) syncer_.join();
  std::lock_guard lock(mu_);
  CloseActiveLocked();
  ::close(lock_fd_);  // releases the directory
}

// Twenty digits hold the largest uint64_t, so names have a fixed length: segment 7 of "mqtt" is
// "mqtt-00000000000000000007.seg". Load relies on this, matching the prefix with its dash plus 24
// characters (20 digits and ".seg").
std::string Spool::PathOf(uint64_t segment) const {
  char name[32];
  std::snprintf(name, sizeof(name), "-%020llu.seg", static_cast<unsigned long long>(segment));
  return dir_ + "/" + broker_ + name;
}

// `each` runs with mu_ held, so it must not call Append, Release or Sync on this object; mu_ is
// not recursive and the call would deadlock.
void Spool::Load(const std::function<void(uint64_t, Record)>& each) {
  std::vector<uint64_t> found;
  if (DIR* d = ::opendir(dir_.c_str())) {
    const std::string prefix = broker_ + "-";
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() != prefix.size() + 24 || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - 4, 4, ".seg") != 0) {
        continue;
      }
      std::string digits = name.substr(prefix.size(), 20);
      if (!std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
      found.push_back(std::stoull(digits));
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::lock_guard lock(mu_);
  for (uint64_t seg : found) {
    // Done before the file is read, so that even an unreadable segment keeps its number and is not
    // truncated by a later Append.
    next_ = std::max(next_, seg + 1);
    std::string data;
    if (!ReadFile(PathOf(seg), data)) {
      logger::Errorf("outage buffer: cannot read %s: %s", PathOf(seg), std::strerror(errno));
      continue;
    }
    uint64_t n = 0;
    size_t pos = 0;
    bool damaged = false;
    while (pos < data.size()) {
      if (data.size() - pos < 8) {
        damaged = true;
        break;
      }
      uint32_t len = GetU32(data.data() + pos);
      uint32_t crc = GetU32(data.data() + pos + 4);
      // A body holds at least its two length fields, 8 bytes. That minimum also keeps the `len -
      // 8` below from wrapping around.
      if (len < 8 || len > kMaxRecord || data.size() - pos - 8 < len) {
        damaged = true;
        break;
      }
      std::string_view body(data.data() + pos + 8, len);
      if (Crc(body) != crc) {
        damaged = true;
        break;
      }
      // Topic "a.b", exchange "ex" and payload "hi" give a body of 4+3+4+2+2 = 15 bytes: tlen 3 is
      // within 15-8, elen is read at offset 7, the exchange starts at 11 and the payload, which
      // has no length of its own, takes the rest from 13. The next record begins 8+15 = 23 bytes
      // on.
      uint32_t tlen = GetU32(body.data());
      if (tlen > len - 8) {
        damaged = true;
        break;
      }
      uint32_t elen = GetU32(body.data() + 4 + tlen);
      if (elen > len - 8 - tlen) {
        damaged = true;
        break;
      }
      Record r;
      r.topic.assign(body.substr(4, tlen));
      r.exchange.assign(body.substr(8 + tlen, elen));
      r.payload.assign(body.substr(8 + tlen + elen));
      pos += 8 + len;
      ++n;
      live_[seg]++;
      each(seg, std::move(r));
    }
    if (damaged) {
      logger::Warnf("outage buffer: %s ends in a damaged record after %d messages; the rest of it "
                    "is skipped",
                    PathOf(seg), n);
    }
    // No Release will come for a segment without a readable record, so it is removed here.
    if (n == 0) RemoveLocked(seg);
  }
}

common::Result<uint64_t> Spool::Append(std::string_view topic, std::string_view exchange,
                                       std::string_view payload) {
  std::string rec;
  rec.reserve(16 + topic.size() + exchange.size() + payload.size());
  PutU32(rec, 0);  // length and CRC, filled in below
  PutU32(rec, 0);
  PutU32(rec, static_cast<uint32_t>(topic.size()));
  rec.append(topic);
  PutU32(rec, static_cast<uint32_t>(exchange.size()));
  rec.append(exchange);
  rec.append(payload);
  std::string_view body = std::string_view(rec).substr(8);
  uint32_t len = static_cast<uint32_t>(body.size());
  uint32_t crc = Crc(body);
  for (int i = 0; i < 4; ++i) {
    rec[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    rec[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }

  std::lock_guard lock(mu_);
  // Checked before writing, so a record is never split over two segments and a file may pass the
  // limit by its last record.
  if (fd_ >= 0 && active_bytes_ >= kSegmentBytes) CloseActiveLocked();
  if (fd_ < 0) {
    uint64_t seg = next_++;
    int fd = ::open(PathOf(seg).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return SysError("outage buffer: " + PathOf(seg), errno);
    fd_ = fd;
    active_ = seg;
    active_bytes_ = 0;
    // Enters the segment with a count of 0. If its first write fails, CloseActiveLocked finds that
    // 0 and removes the file.
    live_[seg];
  }
  if (!WriteAll(fd_, rec)) {
    int err = errno;
    // Taken now because CloseActiveLocked resets active_ to 0.
    std::string path = PathOf(active_);
    // Whatever part was written ends the segment as a damaged record; the
    // next message begins a new one.
    CloseActiveLocked();
    return SysError("outage buffer: " + path, err);
  }
  active_bytes_ += rec.size();
  live_[active_]++;
  if (sync_every_ <= std::chrono::nanoseconds::zero()) {
    ::fdatasync(fd_);
  } else {
    dirty_ = true;
  }
  return active_;
}

void Spool::Release(uint64_t segment) {
  if (segment == 0) return;
  std::lock_guard lock(mu_);
  auto it = live_.find(segment);
  // An unknown segment or one already at 0 is left alone, which keeps the unsigned count from
  // wrapping.
  if (it == live_.end() || it->second == 0) return;
  if (--it->second > 0) return;
  if (segment == active_) {
    // Everything appended is delivered: start afresh with the next message.
    ::close(fd_);
    fd_ = -1;
    active_ = 0;
    // The file is about to be deleted, so unsynced data in it no longer matters.
    dirty_ = false;
  }
  RemoveLocked(segment);
}

void Spool::RemoveLocked(uint64_t segment) {
  live_.erase(segment);
  if (::unlink(PathOf(segment).c_str()) != 0 && errno != ENOENT) {
    logger::Errorf("outage buffer: cannot remove %s: %s", PathOf(segment), std::strerror(errno));
  }
}

void Spool::CloseActiveLocked() {
  if (fd_ < 0) return;
  if (dirty_) ::fdatasync(fd_);
  ::close(fd_);
  fd_ = -1;
  dirty_ = false;
  uint64_t seg = active_;
  active_ = 0;
  // A segment with messages still unreleased stays on disk, where the Load of a later run finds
  // it.
  auto it = live_.find(seg);
  if (it != live_.end() && it->second == 0) RemoveLocked(seg);
}

void Spool::Sync() {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || !dirty_) return;
    // Cleared before the flush, so an append that arrives meanwhile sets it again and is covered
    // by the next round.
    dirty_ = false;
    // The flush works on a duplicate without mu_: appends need not wait for the disk, and Release
    // or a segment change may close fd_ in the meantime.
    fd = ::dup(fd_);
  }
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

void Spool::SyncLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, sync_every_, [this] { return stop_; });
    // Leaves without a last flush; the destructor does that through CloseActiveLocked after
    // joining this thread.
    if (stop_) return;
    lock.unlock();
    Sync();
    lock.lock();
  }
}

}  // namespace vantor::framework::mq
