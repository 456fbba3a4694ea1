#include "base/error.h"

namespace kestrune::base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  Error e;
  e.impl_ = std::make_shared<Impl>(Impl{std::move(message), {}, {}});
  return e;
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e;
  e.impl_ = std::make_shared<Impl>(Impl{std::move(message), std::move(causes), {}});
  return e;
}

const std::string& Error::message() const { return impl_ ? impl_->message : kEmpty; }
const std::vector<Error>& Error::causes() const { return impl_ ? impl_->causes : kNoCauses; }
const std::any* Error::detail() const { return impl_ ? &impl_->detail : nullptr; }

}  // namespace kestrune::base

namespace kestrune::errors {

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.Same(target)) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Unwrap(const Error& err) {
  const auto& c = err.causes();
  return c.size() == 1 ? c.front() : Error();
}

}  // namespace kestrune::errors
