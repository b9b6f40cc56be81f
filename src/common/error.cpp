/*
 * Builds errors as chains of shared nodes, each holding a text and an optional cause; a null node
 * pointer is the empty error.
 */
#include "common/error.h"

namespace vantor::common {

Error::Error(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl_ = std::move(impl);
}

Error::Error(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause.impl_);
  impl_ = std::move(impl);
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  // Compares node addresses, not texts: separately built errors with equal text do not match.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace vantor::common
