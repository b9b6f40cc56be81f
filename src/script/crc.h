// CRC functions for scripts: a table-driven 16-bit CRC with a caller-given
// polynomial, CRC-32 and CRC-64 with caller-given (reflected) polynomials and
// the Modbus CRC, exposed to every environment as the global object `crc`.
//
// Each environment gets its own Crc16/Crc32/Crc64 values, so table caches
// belong to one environment. The caches are safe for concurrent use: lookups
// take no lock, a missing table is built under the mutex, at most once per
// polynomial.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "common/error.h"

namespace vantor::script {

class Runtime;

// A polynomial-to-table cache with lock-free lookups (copy on insert).
template <class Word>
class CrcTables {
 public:
  using Table = std::array<Word, 256>;

  // The table for `poly`, built by `make` on first use.
  template <class Make>
  const Table& computeIfAbsent(Word poly, Make make) {
    if (const Table* t = Find(poly)) return *t;
    std::lock_guard guard(lock_);
    if (const Table* t = Find(poly)) return *t;
    auto next = std::make_shared<Map>(*tabs_.load());
    auto table = std::make_shared<const Table>(make(poly));
    const Table& ref = *table;
    next->emplace(poly, std::move(table));
    tabs_.store(std::move(next));
    builds_.fetch_add(1);
    return ref;
  }
  // How many tables were built.
  int builds() const { return builds_.load(); }

 private:
  using Map = std::map<Word, std::shared_ptr<const Table>>;
  const Table* Find(Word poly) const {
    std::shared_ptr<const Map> m = tabs_.load();
    auto it = m->find(poly);
    return it == m->end() ? nullptr : it->second.get();
  }
  std::atomic<std::shared_ptr<const Map>> tabs_{std::make_shared<const Map>()};
  std::mutex lock_;
  std::atomic<int> builds_{0};
};

class Crc16 {
 public:
  // v = 0xFFFF; v = (v >> 8) ^ table[(v ^ b) & 0xFF]; no final XOR.
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  // The MSB-first table whose step tests (c & poly), not the top bit of c.
  static std::array<uint16_t, 256> makeTable(uint16_t poly);
  CrcTables<uint16_t> tabs;
};

class Crc32 {
 public:
  // Reflected CRC-32: register 0xFFFFFFFF, result XORed with 0xFFFFFFFF.
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  CrcTables<uint32_t> tabs;
};

class Crc64 {
 public:
  // Reflected CRC-64: register all ones, result XORed with all ones.
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  CrcTables<uint64_t> tabs;
};

class CrcModbus {
 public:
  // CRC-16/MODBUS over the fixed table of the reflected polynomial 0xA001.
  static uint16_t Checksum(std::span<const uint8_t> data);
  static const std::array<uint16_t, 256>& Table();
};

// Per-environment CRC state behind the script's `crc` object.
struct CrcState {
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
};

// Creates `crc` with checksum16, checksum32, checksum64 and checksumModbus
// and sets it as a global of `rt` (inside a Scope).
common::Error AttachCrc(Runtime& rt);

// The CRC state of an environment (nullptr before AttachCrc).
CrcState* CrcStateOf(Runtime& rt);

}  // namespace vantor::script
