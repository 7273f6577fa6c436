#include "QuillmereFS/Tree/VolumeTree.h"

#include <stdexcept>

namespace qm::fs {

struct VolumeTree::Named {};

std::shared_ptr<VolumeTree> VolumeTree::create(Options options) {
  auto tree = std::shared_ptr<VolumeTree>(new VolumeTree(std::move(options)));
  tree->start();
  return tree;
}

VolumeTree::VolumeTree(Options options)
    : clock_(options.clock ? options.clock : Clock::system()),
      executors_(options.executors),
      root_(std::make_shared<Node>(Node::Key(), kRootID, Node::Kind::root(), "", std::weak_ptr<Node>())) {}

VolumeTree::~VolumeTree() = default;
void VolumeTree::start() {}

std::vector<NodePtr> VolumeTree::children(const NodePtr&) { throw std::logic_error("not yet"); }
ListingTask VolumeTree::startListingLocked(const NodePtr&, bool, const TreeLock::Held&) { throw std::logic_error("not yet"); }
bool VolumeTree::hasPendingListing(const NodePtr&, const TreeLock::Held&) const { return false; }
void VolumeTree::prefetchSubfolders(const NodePtr&, const std::vector<NodePtr>&) {}
std::vector<CloudAccount> VolumeTree::currentAccounts(const TreeLock::Held&) { return {}; }
std::shared_ptr<CloudProvider> VolumeTree::provider(const Uuid&) { throw std::logic_error("not yet"); }
VolumeTree::Totals VolumeTree::volumeTotals() { return {}; }
VolumeTree::Adopted VolumeTree::adopt(const CloudItem&, const NodePtr&) { throw std::logic_error("not yet"); }
NodePtr VolumeTree::addNewFile(const std::string&, const Uuid&, const NodePtr&, const TreeLock::Held&) {
  throw std::logic_error("not yet");
}
std::string VolumeTree::move(const NodePtr&, const NodePtr&, const NodePtr&, const std::string&,
                             const std::optional<CloudItem>&) {
  throw std::logic_error("not yet");
}
void VolumeTree::remove(const NodePtr&, const NodePtr&, const TreeLock::Held&) {}
VolumeTree::RemoteParent VolumeTree::remoteParent(const NodePtr&) { throw std::logic_error("not yet"); }
NodePtr VolumeTree::node(const std::string&, const TreeLock::Held&) const { return nullptr; }
void VolumeTree::setNode(const NodePtr&, const std::string&, const TreeLock::Held&) {}
NodePtr VolumeTree::accountNode(const Uuid&, const TreeLock::Held&) const { return nullptr; }
void VolumeTree::forEachItemNode(const TreeLock::Held&,
                                 const std::function<void(const std::string&, const NodePtr&)>&) const {}

std::string displayName(const CloudItem& item) { return item.name; }
CloudItem refreshedItem(const CloudItem& item, CloudProvider&) { return item; }

}  // namespace qm::fs
