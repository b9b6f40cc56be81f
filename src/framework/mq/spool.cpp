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
// The bytes every record begins with. Read as a length (the first field of
// a record written before markers existed) they exceed kMaxRecord, so the
// two forms cannot be mistaken for each other.
constexpr std::string_view kMarker("\x9c\x5e\xa7\xf3", 4);
// Marker, body length, record number, CRC.
constexpr size_t kHeader = 16;

common::Error SysError(const std::string& what, int err) {
  return common::Error(what + ": " + std::strerror(err));
}

// Lowest byte first whatever the host's byte order, so 0x0102 is stored as 02 01 00 00; GetU32
// reads the same order back.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void SetU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // Without the cast to uint8_t a byte above 0x7F could be sign-extended and overwrite the higher
  // bytes in the OR.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

uint32_t Crc(uint32_t crc, std::string_view data) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The CRC of a record: its body, then its length and number as stored.
uint32_t RecordCrc(uint32_t body_crc, const char* length_and_number) {
  return Crc(body_crc, std::string_view(length_and_number, 8));
}

// The topic, exchange and payload of a record body; false when the body
// does not hold them.
bool ParseBody(std::string_view body, Spool::Record& r) {
  if (body.size() < 8) return false;
  uint32_t tlen = GetU32(body.data());
  if (tlen > body.size() - 8) return false;
  uint32_t elen = GetU32(body.data() + 4 + tlen);
  if (elen > body.size() - 8 - tlen) return false;
  r.topic.assign(body.substr(4, tlen));
  r.exchange.assign(body.substr(8 + tlen, elen));
  r.payload.assign(body.substr(8 + tlen + elen));
  return true;
}

// The record that begins at `pos`, when one whole valid record does: its
// number and the offset after it.
bool RecordAt(std::string_view data, size_t pos, Spool::Record& r, uint32_t& number, size_t& end) {
  if (data.size() - pos < kHeader || data.substr(pos, 4) != kMarker) return false;
  const char* h = data.data() + pos;
  uint32_t len = GetU32(h + 4);
  if (len > kMaxRecord || data.size() - pos - kHeader < len) return false;
  std::string_view body = data.substr(pos + kHeader, len);
  if (RecordCrc(Crc(0, body), h + 4) != GetU32(h + 12)) return false;
  if (!ParseBody(body, r)) return false;
  number = GetU32(h + 8);
  end = pos + kHeader + len;
  return true;
}

// A record of the form without markers (length, CRC of the body, body) at
// `pos`: the offset after it.
bool UnmarkedRecordAt(std::string_view data, size_t pos, Spool::Record& r, size_t& end) {
  if (data.size() - pos < 8) return false;
  uint32_t len = GetU32(data.data() + pos);
  uint32_t crc = GetU32(data.data() + pos + 4);
  if (len < 8 || len > kMaxRecord || data.size() - pos - 8 < len) return false;
  std::string_view body = data.substr(pos + 8, len);
  if (Crc(0, body) != crc || !ParseBody(body, r)) return false;
  end = pos + 8 + len;
  return true;
}

size_t CountMarkers(std::string_view data, size_t from) {
  size_t n = 0;
  for (size_t at = data.find(kMarker, from); at != std::string_view::npos;
       at = data.find(kMarker, at + 1)) {
    n++;
  }
  return n;
}

bool WriteAll(SpoolFiles& files, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = files.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

ssize_t SpoolFiles::Write(int fd, const char* data, size_t n) { return ::write(fd, data, n); }

common::Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir,
                                                   const std::string& broker,
                                                   std::chrono::nanoseconds sync_every,
                                                   std::shared_ptr<SpoolFiles> files) {
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return SysError("outage buffer directory " + dir, errno);
  }
  std::string lock = dir + "/" + broker + ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SysError("outage buffer directory " + dir, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return common::Error("outage buffer directory " + dir + " is in use by another process");
    }
    return SysError("outage buffer directory " + dir, err);
  }
  if (!files) files = std::make_shared<SpoolFiles>();
  return std::unique_ptr<Spool>(new Spool(dir, broker, sync_every, fd, std::move(files)));
}

Spool::Spool(std::string dir, std::string broker, std::chrono::nanoseconds sync_every, int lock_fd,
             std::shared_ptr<SpoolFiles> files)
    : dir_(std::move(dir)),
      broker_(std::move(broker)),
      sync_every_(sync_every),
      lock_fd_(lock_fd),
      files_(std::move(files)) {
  if (sync_every_ > std::chrono::nanoseconds::zero()) {
    syncer_ = std::thread([this] { SyncLoop(); });
  }
}

Spool::~Spool() {
  {
    common::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (syncer_.joinable()) syncer_.join();
  common::MutexLock lock(mu_);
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

Spool::LoadStats Spool::Load(const std::function<void(uint64_t, Record)>& each) {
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
  LoadStats stats;
  common::MutexLock lock(mu_);
  for (uint64_t seg : found) {
    next_ = std::max(next_, seg + 1);
    std::string data;
    if (!ReadFile(PathOf(seg), data)) {
      logger::Errorf("outage buffer: cannot read %s: %s", PathOf(seg), std::strerror(errno));
      continue;
    }
    LoadSegment(seg, data, each, stats);
  }
  return stats;
}

void Spool::LoadSegment(uint64_t seg, const std::string& file,
                        const std::function<void(uint64_t, Record)>& each, LoadStats& stats) {
  const std::string_view data = file;
  uint64_t kept = 0;
  uint64_t skipped = 0;
  auto keep = [&](Record r) VANTOR_NO_THREAD_SAFETY_ANALYSIS {  // mu_ held: called right here
    kept++;
    live_[seg]++;
    each(seg, std::move(r));
  };
  Record r;
  size_t end = 0;
  if (data.substr(0, 4) != kMarker && UnmarkedRecordAt(data, 0, r, end)) {
    // Written before records had markers: nothing to find again after
    // damage, so the first damaged record ends the segment.
    size_t pos = 0;
    while (pos < data.size() && UnmarkedRecordAt(data, pos, r, end)) {
      keep(std::move(r));
      pos = end;
    }
    if (pos < data.size()) skipped++;  // at least the record that is damaged
  } else {
    size_t pos = 0;
    uint32_t expected = 0;  // the number the next record should have
    while (pos < data.size()) {
      uint32_t number = 0;
      if (RecordAt(data, pos, r, number, end)) {
        // Records missing before this one were damaged beyond recognition.
        if (number > expected) skipped += number - expected;
        expected = number + 1;
        keep(std::move(r));
        pos = end;
        continue;
      }
      // Damage: go on at the next marker that begins a valid record.
      size_t next = data.find(kMarker, pos + 1);
      while (next != std::string_view::npos && !RecordAt(data, next, r, number, end)) {
        next = data.find(kMarker, next + 1);
      }
      if (next == std::string_view::npos) {
        // Nothing valid follows: every marker left most likely began a
        // record (a cut-off last record has one).
        skipped += std::max<size_t>(1, CountMarkers(data, pos));
        break;
      }
      pos = next;
    }
  }
  stats.kept += kept;
  stats.skipped += skipped;
  if (skipped > 0) {
    logger::Warnf("outage buffer: %s is damaged: %d records skipped, %d kept", PathOf(seg), skipped,
                  kept);
  }
  if (kept == 0) RemoveLocked(seg);
}

common::Result<uint64_t> Spool::Append(std::string_view topic, std::string_view exchange,
                                       std::string_view payload) {
  std::string rec;
  rec.reserve(kHeader + 8 + topic.size() + exchange.size() + payload.size());
  rec.append(kMarker);
  rec.append(12, '\0');  // length, number and CRC, filled in below
  PutU32(rec, static_cast<uint32_t>(topic.size()));
  rec.append(topic);
  PutU32(rec, static_cast<uint32_t>(exchange.size()));
  rec.append(exchange);
  rec.append(payload);
  std::string_view body = std::string_view(rec).substr(kHeader);
  SetU32(rec.data() + 4, static_cast<uint32_t>(body.size()));
  const uint32_t body_crc = Crc(0, body);

  common::MutexLock lock(mu_);
  if (fd_ >= 0 && active_bytes_ >= kSegmentBytes) CloseActiveLocked();
  if (fd_ < 0) {
    uint64_t seg = next_++;
    int fd = ::open(PathOf(seg).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return SysError("outage buffer: " + PathOf(seg), errno);
    fd_ = fd;
    active_ = seg;
    active_bytes_ = 0;
    active_records_ = 0;
    live_[seg];
  }
  SetU32(rec.data() + 8, active_records_);
  SetU32(rec.data() + 12, RecordCrc(body_crc, rec.data() + 4));
  if (!WriteAll(*files_, fd_, rec)) {
    int err = errno;
    std::string path = PathOf(active_);
    // Cut off whatever part was written, so that the segment stays whole
    // and later appends may go on in it once there is room again. When it
    // cannot be cut, the part ends the segment as a damaged record (skipped
    // when it is read) and the next message begins a new one.
    if (active_records_ == 0 || ::ftruncate(fd_, static_cast<off_t>(active_bytes_)) != 0) {
      CloseActiveLocked();
    }
    return SysError("outage buffer: " + path, err);
  }
  active_bytes_ += rec.size();
  active_records_++;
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
  common::MutexLock lock(mu_);
  auto it = live_.find(segment);
  if (it == live_.end() || it->second == 0) return;
  if (--it->second > 0) return;
  if (segment == active_) {
    // Everything appended is delivered: start afresh with the next message.
    ::close(fd_);
    fd_ = -1;
    active_ = 0;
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
    common::MutexLock lock(mu_);
    if (fd_ < 0 || !dirty_) return;
    dirty_ = false;
    fd = ::dup(fd_);
  }
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

void Spool::SyncLoop() {
  common::UniqueMutexLock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, sync_every_, [this]() VANTOR_NO_THREAD_SAFETY_ANALYSIS { return stop_; });
    if (stop_) return;
    lock.Unlock();
    Sync();
    lock.Lock();
  }
}

}  // namespace vantor::framework::mq
