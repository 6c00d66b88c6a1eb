// Test-only hook of platform/services: every base URL back to its default,
// so that no test sees another's --service-url settings.
// Call it from the test thread while no worker runs.
#pragma once

namespace tunecrate::services {

void reset_defaults();

}  // namespace tunecrate::services
