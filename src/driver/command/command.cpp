// The outcome of a command and its forms.
#include "driver/command/command.h"

namespace vantor::driver {

common::Printable CommandResult::ToPrintable() const {
  return common::PrintRecordBuilder().Field("State", State).Field("Result", Result).Build();
}

common::OrderedJson CommandResult::ToJSON() const {
  common::OrderedJson j;
  j["state"] = State;
  j["result"] = Result;
  return j;
}

}  // namespace vantor::driver
