/*
 * Writes finished records as lines to a borrowed C stream or to a log file that is renamed aside
 * when full. In the file sink, the logging thread appends and rotates under one mutex, then sets a
 * flag under a second one to wake the sink's own thread, which compresses and prunes. That thread
 * takes only the second mutex and lets go of it before touching files, so slow compression does
 * not hold up writers. Open has to succeed before the first Write, since it opens the file and
 * starts the thread.
 */
#include "logger/sinks.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/format.h"

namespace vantor::logger {

namespace fs = std::filesystem;

namespace {

class StreamSink : public Sink {
 public:
  explicit StreamSink(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    // Held across all three calls, so the text and its line break stay together.
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

// Compresses `src` to `src.gz` and removes `src`. Leaves `src` in place when
// anything fails, so no log data is lost.
bool GzipFile(const fs::path& src) {
  fs::path dst = src;
  dst += ".gz";
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  gzFile out = gzopen(dst.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzclose writes out what zlib still buffers, so a full disk may show up only here; the source
  // is removed only after this check.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove(dst, ec);
    return false;
  }
  std::error_code ec;
  fs::remove(src, ec);
  return true;
}

// Fixed width, 23 characters with the largest unit first, so comparing two stamps as text compares
// their times. 12.345 s past a minute ends in "12.345".
std::string UtcStamp(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

class RotatingFileSink : public Sink {
 public:
  explicit RotatingFileSink(RotationOptions o) : o_(std::move(o)) {
    if (o_.max_size_mb <= 0) o_.max_size_mb = 100;
    max_bytes_ = static_cast<uint64_t>(o_.max_size_mb) * 1024 * 1024;
  }

  // Setting stop_ under the lock keeps the worker from missing it between its test and its sleep.
  // The join lets a pending pass finish while the members still exist; after a failed Open there
  // is no thread to join.
  ~RotatingFileSink() override {
    {
      std::lock_guard lk(work_mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (f_) std::fclose(f_);
  }

  common::Error Open() {
    std::error_code ec;
    if (o_.file.has_parent_path()) fs::create_directories(o_.file.parent_path(), ec);
    f_ = std::fopen(o_.file.c_str(), "ab");
    if (f_ == nullptr) {
      return common::Errorf("open log file %s: %s", o_.file.string(), std::strerror(errno));
    }
    // Appending continues an earlier run's file, so its bytes count towards the limit.
    size_ = fs::file_size(o_.file, ec);
    if (ec) size_ = 0;
    worker_ = std::thread([this] { Work(); });
    // Finish any rotated files a previous run left uncompressed.
    Kick();
    return common::Error();
  }

  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    uint64_t n = line.size() + 1;
    // The size_ > 0 test lets a record larger than the limit go into an empty file instead of
    // rotating it. With a limit of 104857600 and size_ at 104857500, a 99-byte line plus its break
    // just fits; a 100-byte line rotates first.
    if (size_ > 0 && size_ + n > max_bytes_) Rotate();
    // Null when Rotate could not reopen the file. size_ is then 0, so Rotate is not entered with a
    // null handle.
    if (f_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
    size_ += n;
  }

 private:
  // Requires mu_.
  void Rotate() {
    std::fclose(f_);
    f_ = nullptr;
    fs::path stem = o_.file.parent_path() / o_.file.stem();
    std::string ext = o_.file.extension().string();
    // Two rotations within one millisecond must not overwrite each other.
    auto when = std::chrono::system_clock::now();
    fs::path backup;
    std::error_code ec;
    // The ".gz" name counts as taken too, because the worker may already have compressed and
    // removed the plain file. If ".000" is taken, ".001" is tried next.
    for (;;) {
      backup = stem;
      backup += "-" + UtcStamp(when) + ext;
      fs::path gz = backup;
      gz += ".gz";
      if (!fs::exists(backup, ec) && !fs::exists(gz, ec)) break;
      when += std::chrono::milliseconds(1);
    }
    fs::rename(o_.file, backup, ec);
    // After a failed rename the old records are still in the file, so it is opened for appending
    // and its size read back; "wb" would erase them.
    f_ = std::fopen(o_.file.c_str(), ec ? "ab" : "wb");
    size_ = 0;
    if (f_ && ec) size_ = fs::file_size(o_.file, ec);
    Kick();
  }

  // A flag is enough, however many kicks arrive, because one pass scans the whole directory.
  void Kick() {
    {
      std::lock_guard lk(work_mu_);
      pending_ = true;
    }
    work_cv_.notify_all();
  }

  void Work() {
    for (;;) {
      {
        std::unique_lock lk(work_mu_);
        work_cv_.wait(lk, [this] { return pending_ || stop_; });
        // Pending work goes before stopping, so a rotation just before shutdown still gets its
        // pass.
        if (!pending_ && stop_) return;
        // Cleared before the pass, so a kick during Maintain causes another one.
        pending_ = false;
      }
      Maintain();
    }
  }

  // Compresses and prunes rotated files.
  void Maintain() {
    fs::path dir = o_.file.parent_path();
    if (dir.empty()) dir = ".";
    std::string prefix = o_.file.stem().string() + "-";
    std::string ext = o_.file.extension().string();
    struct Backup {
      fs::path path;
      std::string stamp;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      // For "app.log", "app-2006-01-02T15-04-05.000.log.gz" loses "app-", ".gz" and ".log",
      // leaving the 23-character stamp; "app-debug.log" leaves "debug" and is skipped.
      if (name.rfind(prefix, 0) != 0) continue;
      std::string rest = name.substr(prefix.size());
      bool gz = rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
      if (gz) rest.resize(rest.size() - 3);
      if (rest.size() < ext.size() ||
          rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) {
        continue;
      }
      std::string stamp = rest.substr(0, rest.size() - ext.size());
      if (stamp.size() != 23) continue;  // 2006-01-02T15-04-05.000
      backups.push_back({e.path(), stamp});
    }
    // Newest first, so the index is the number of newer backups: with max_count 3, indexes 0 to 2
    // stay and 3 onwards go.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
    std::string cutoff;
    if (o_.max_age_days > 0) {
      cutoff =
          UtcStamp(std::chrono::system_clock::now() - std::chrono::hours(24 * o_.max_age_days));
    }
    for (size_t i = 0; i < backups.size(); ++i) {
      const auto& b = backups[i];
      bool too_many = o_.max_count > 0 && i >= o_.max_count;
      bool too_old = !cutoff.empty() && b.stamp < cutoff;
      if (too_many || too_old) {
        fs::remove(b.path, ec);
        continue;
      }
      // Reached only by files that are kept, so none is compressed just to be deleted. A file that
      // fails stays plain and is tried again on the next pass.
      if (o_.compress && b.path.extension() != ".gz") GzipFile(b.path);
    }
  }

  RotationOptions o_;
  uint64_t max_bytes_ = 0;

  std::mutex mu_;  // guards f_ and size_
  std::FILE* f_ = nullptr;
  uint64_t size_ = 0;

  std::mutex work_mu_;  // guards pending_ and stop_
  std::condition_variable work_cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<Sink> NewStreamSink(std::FILE* stream) {
  return std::make_shared<StreamSink>(stream);
}

common::Result<std::shared_ptr<Sink>> NewRotatingFileSink(const RotationOptions& opts) {
  // The worker captures the sink's address, so the object is put in its final place before Open
  // starts the thread.
  auto s = std::make_shared<RotatingFileSink>(opts);
  VANTOR_RETURN_IF_ERROR(s->Open());
  return std::shared_ptr<Sink>(s);
}

}  // namespace vantor::logger
