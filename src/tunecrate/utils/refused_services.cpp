#include "tunecrate/utils/refused_services.hpp"

#include <utility>

#include "tunecrate/platform/log.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate {
namespace {

thread_local RefusedServices* current_refusals = nullptr;

}  // namespace

RefusedServices::RefusedServices(std::map<std::string, std::string, std::less<>> governed)
    : governed_(std::move(governed)) {}

void RefusedServices::record(std::string_view service, std::string_view status_text) {
  const auto help = governed_.find(service);
  if (help == governed_.end()) return;
  {
    std::lock_guard lock(mutex_);
    if (!refused_.emplace(service).second) return;
  }
  log::get("tunecrate.utils")
      ->warn("{} refused tunecrate ({}): it is not asked again in this run. {}", service, status_text, help->second);
}

bool RefusedServices::refused(std::string_view service) const {
  std::lock_guard lock(mutex_);
  return refused_.find(service) != refused_.end();
}

RefusedServices* batch_refusals() { return current_refusals; }

RefusalsScope::RefusalsScope(RefusedServices* refusals) : saved_(current_refusals) { current_refusals = refusals; }

RefusalsScope::~RefusalsScope() { current_refusals = saved_; }

std::optional<std::string> skipped_service(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceSkippedError& skipped) {
    return text::to_ascii_lower(skipped.service());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tunecrate
