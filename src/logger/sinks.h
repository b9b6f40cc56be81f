// Destinations for finished log records: a standard stream, or a log file
// that is rotated by size with the rotated files gzip-compressed.
//
// Every sink serialises its writes, so records from many threads never
// interleave.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "logger/logger.h"

namespace vantor::logger {

// Writes each record as one line to a C stream (stdout or stderr).
std::shared_ptr<Sink> NewStreamSink(std::FILE* stream);

struct RotationOptions {
  std::filesystem::path file;
  int64_t max_size_mb = 100;  // rotate when a write would pass this size
  uint64_t max_count = 0;     // rotated files kept; 0 keeps all
  int64_t max_age_days = 0;   // rotated files older than this are removed; 0 keeps all
  bool compress = true;       // gzip rotated files
};

// A file sink that rotates `file` to "<stem>-<UTC time><ext>" when it would
// grow past the size limit, then (on a background thread owned by the sink)
// compresses rotated files to ".gz" and removes those beyond the count and
// age limits. Fails when the file cannot be opened.
common::Result<std::shared_ptr<Sink>> NewRotatingFileSink(const RotationOptions& opts);

}  // namespace vantor::logger
