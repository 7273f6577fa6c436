#include "Platform/FileSystem/Volume.h"

namespace fsk {

namespace {
class DroppingInvalidator final : public CacheInvalidator {
 public:
  void invalidateEntry(ItemID, const std::string&) override {}
  void invalidateContent(ItemID) override {}
  void invalidateAttributes(ItemID) override {}
};

std::shared_ptr<CacheInvalidator> droppingInvalidator() {
  static const auto instance = std::make_shared<DroppingInvalidator>();
  return instance;
}
}  // namespace

Volume::Volume(VolumeIdentifier volumeID, FileName name)
    : volumeID_(volumeID), name_(std::move(name)), invalidator_(droppingInvalidator()) {}

Volume::~Volume() = default;

void Volume::flushItem(std::shared_ptr<Item>, OpenModes, Reply<> reply) { reply(); }

void Volume::setCacheInvalidator(std::shared_ptr<CacheInvalidator> invalidator) {
  qm::MutexLock lock(invalidatorMutex_);
  invalidator_ = invalidator ? std::move(invalidator) : droppingInvalidator();
}

std::shared_ptr<CacheInvalidator> Volume::cacheInvalidator() const {
  qm::MutexLock lock(invalidatorMutex_);
  return invalidator_;
}

}  // namespace fsk
