#pragma once

// The faults a fake service has been told to inject, in the order they were added. A request takes
// the first fault that matches it; a fault is gone once it has hit `count` requests. Safe to use from
// the test's thread and the server's threads at once.

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include <httplib.h>

#include "Platform/Mutex.h"
#include "QuillmereDemoCloud/Fakes/Fault.h"

namespace qm::testing {

class FaultPlan {
 public:
  // Throws std::invalid_argument for a count that is neither positive nor Fault::kEveryRequest.
  void add(Fault fault);
  void clear();

  // The fault for this request, counted as used; `route` and `item` are the fake's names for what the
  // request asks (see FaultMatch).
  std::optional<Fault> take(const httplib::Request& request, std::string_view route, std::string_view item = {});

  // Faults not worn out yet; with `item`, only those restricted to that item.
  std::size_t pending(std::optional<std::string_view> item = std::nullopt) const;

 private:
  mutable Mutex mutex_;
  std::deque<Fault> faults_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm::testing
