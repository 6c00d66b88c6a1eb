// ServiceRefusal: what a provider's error says about a service refusing it
// (a YouTube video that is private, a consent page instead of results...),
// as the short name the song's outcome and the report show ("private",
// "consent"). A provider's error derives from it beside its std::exception
// base, so that the outcome reads the refusal without knowing the
// provider's error types.
// Immutable once made: safe from any thread.
#pragma once

#include <string>
#include <utility>

namespace tunecrate {

class ServiceRefusal {
 public:
  explicit ServiceRefusal(std::string pushback = {}) : pushback_(std::move(pushback)) {}
  virtual ~ServiceRefusal() = default;
  // The refusal's name; empty when the failure is no refusal (or none that
  // is recognised).
  const std::string& pushback_name() const { return pushback_; }

 private:
  std::string pushback_;
};

}  // namespace tunecrate
