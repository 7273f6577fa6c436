#pragma once

#include "QuillmereKit/Model/ProviderKind.h"

namespace qm {

// What the rest of the system needs to know about one cloud service, so that no code outside its
// provider asks which service it is talking to.
struct ServiceDescriptor {
  ProviderKind kind;
  // Listings and change feeds name an item's parent by its path, not by an id: the front ends file
  // folders by path to place the items they list.
  bool parentsNamedByPath = false;
  // The service works on items by their current path, which only it knows for sure: an item held since
  // a listing is fetched afresh before an operation uses it.
  bool refetchesItemsBeforeUse = false;

  static const ServiceDescriptor& of(ProviderKind kind);
};

}  // namespace qm
