#pragma once

namespace fsk {

// The base of every object a volume hands out for a file or a folder. Items are held by
// std::shared_ptr and handed back to the volume by identity.
class Item {
 public:
  virtual ~Item() = default;
};

}  // namespace fsk
