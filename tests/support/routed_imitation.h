#pragma once

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "fetch/client.h"
#include "support/service_imitation.h"

namespace korvel::testing {

// The service imitations for a suite, with this process's fetch client routed
// to them (their host names to the local port, their test CA trusted). Null,
// with the failure recorded (which skips the suite), when either step fails.
// Header-only because the support library does not link the fetch client.
inline ServiceImitation* StartRoutedImitation(const ImitationOptions& options = {}) {
  auto started = ServiceImitation::Start(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  std::unique_ptr<ServiceImitation> imitation = std::move(started).value();
  auto routed = fetch::ConfigureClient({imitation->ConnectToList(), imitation->CAFile()});
  if (!routed.ok()) {
    ADD_FAILURE() << routed.error().message();
    return nullptr;
  }
  return imitation.release();
}

// Takes the routing back before the imitations stop, so that no later suite
// reaches a closed port.
inline void StopRoutedImitation(ServiceImitation*& imitation) {
  IgnoreError(fetch::ConfigureClient({}));
  delete imitation;
  imitation = nullptr;
}

}  // namespace korvel::testing
