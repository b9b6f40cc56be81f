// What the data script's runs on one thread did, for the people trying a
// script (the script test tool, the console's playground and replay): the
// value the handler returned, as a host value, and the error a run failed
// with, with its place in the source. The device's answer is not changed
// by it; the request path asks one thread-local pointer and, with no tap,
// does nothing more.
//
// Like logger::LogTap: while alive, the constructing thread's runs are kept;
// a nested tap takes over until it ends. Used by the one thread that made it.
#pragma once

#include <optional>

#include "common/error.h"
#include "common/json.h"

namespace vantor::driver {

class RunTap;
namespace detail {
inline thread_local RunTap* current_run_tap = nullptr;
}  // namespace detail

class RunTap {
 public:
  RunTap() : previous_(detail::current_run_tap) { detail::current_run_tap = this; }
  ~RunTap() { detail::current_run_tap = previous_; }
  RunTap(const RunTap&) = delete;
  RunTap& operator=(const RunTap&) = delete;

  static RunTap* Current() noexcept { return detail::current_run_tap; }

  // The last run's: whether the handler returned (did not throw), whether
  // what it returned is absent (undefined, null, NaN), and its host value.
  bool returned = false;
  bool absent = false;
  common::Json answer;
  // Why the run failed (the script threw, its answer could not be read, no
  // executor could be built); empty when it did not.
  common::Error error;

 private:
  RunTap* previous_;
};

}  // namespace vantor::driver
