/*
 * Holds injected failures in a queue and gives a request at most one of them. take() scans from
 * the front under the mutex and returns a copy, so the caller can act on it after the lock is
 * released. add() refuses any finite count that take()'s countdown could not bring to zero.
 */
#include "QuillmereDemoCloud/Fakes/FaultPlan.h"

#include <stdexcept>
#include <string>

#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

namespace qm::testing {
namespace {

bool matches(const FaultMatch& match, const httplib::Request& request, std::string_view route, std::string_view item) {
  if (!match.route.empty() && match.route != route) return false;
  if (!match.method.empty() && match.method != request.method) return false;
  if (!match.pathContains.empty()) {
    const std::string_view target(request.target);
    if (target.substr(0, target.find('?')).find(match.pathContains) == std::string_view::npos) return false;
  }
  if (match.item && *match.item != item) return false;
  if (match.rangeStart) {
    const auto range = RequestedRange::parse(request.get_header_value("Range"));
    // With no readable range, or a suffix range such as "bytes=-5" that has no first, the start
    // compared is 0.
    if (*match.rangeStart != (range ? range->first.value_or(0) : 0)) return false;
  }
  return true;
}

}  // namespace

void FaultPlan::add(Fault fault) {
  if (fault.count < 1 && fault.count != Fault::kEveryRequest) {
    throw std::invalid_argument("a fault's count is positive or Fault::kEveryRequest, not " +
                                std::to_string(fault.count));
  }
  MutexLock lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
  MutexLock lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultPlan::take(const httplib::Request& request, std::string_view route, std::string_view item) {
  MutexLock lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!matches(it->match, request, route, item)) continue;
    Fault taken = *it;
    // The unlimited marker is tested first, so it is not counted down. A count of 2 becomes 1 and
    // stays; the next hit erases the fault, so the copy has to be taken before this.
    if (it->count != Fault::kEveryRequest && --it->count == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::size_t FaultPlan::pending(std::optional<std::string_view> item) const {
  MutexLock lock(mutex_);
  if (!item) return faults_.size();
  std::size_t n = 0;
  for (const auto& fault : faults_) n += fault.match.item && *fault.match.item == *item ? 1 : 0;
  return n;
}

}  // namespace qm::testing
