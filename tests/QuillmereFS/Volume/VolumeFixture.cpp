#include "tests/QuillmereFS/Volume/VolumeFixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>

#include "QuillmereFS/Tree/ChangeWatcher.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"

namespace qm::fs::testing {
namespace {

// Background work (subfolder prefetch, quota refresh) is left out, so that every listing a test sees is
// one it asked for.
class DroppingExecutor : public Executor {
 public:
  void submit(std::function<void()>) override {}
};

}  // namespace

VolumeFixture::VolumeFixture()
    : clock_(std::make_shared<ManualClock>(Date(700000000))), scheduler_(std::make_shared<ManualScheduler>(clock_)) {
  accounts.push_back(CloudAccount{.id = Uuid::random(), .provider = ProviderKind::googleDrive,
                                  .providerUserID = "u1", .email = "ada@example.com", .displayName = "Ada"});
}

VolumeFixture::~VolumeFixture() {
  if (volume_) {
    volume_->changes()->stop();
    scheduler_->shutdown();
    volume_->tree()->executors().shutdown();
  }
}

std::shared_ptr<QuillmereVolume> VolumeFixture::volume() {
  if (volume_) return volume_;
  QuillmereVolume::Options options;
  options.tree.clock = clock_;
  options.tree.executors.background = std::make_shared<DroppingExecutor>();
  options.tree.loadTokens = [](const Uuid&) { return std::optional<OAuthTokens>(OAuthTokens{.accessToken = "t"}); };
  auto list = accounts;
  options.tree.loadAccounts = [list] { return list; };
  options.tree.accountsFile = env_.root() / "accounts.json";
  options.scheduler = scheduler_;
  options.mountedAt = kMountedAt;
  options.writeBack.io = io;
  options.writeBack.observeRetryNotification = false;
  // Only a restart finds records an earlier volume left; a sweep would only outlive short tests.
  options.writeBack.resumeAtStart = restarted_;
  if (makeProvider) {
    options.tree.makeProvider = makeProvider;
    volume_ = QuillmereVolume::create(std::move(options));
    return volume_;
  }
  providers_.clear();
  for (const auto& account : accounts) providers_.push_back(std::make_shared<FakeCloudProvider>(account, uniqueNames));
  auto providers = providers_;
  options.tree.makeProvider = [providers](const CloudAccount& account, std::shared_ptr<TokenManager>) {
    for (const auto& p : providers) {
      if (p->account().id == account.id) return std::static_pointer_cast<CloudProvider>(p);
    }
    return std::shared_ptr<CloudProvider>();
  };
  options.chunkSize = 8;
  options.readRange = [](CloudProvider& provider, const CloudItem& item, std::int64_t offset, std::span<char> into) {
    const std::string bytes =
        static_cast<FakeCloudProvider&>(provider).readRange(item, offset, static_cast<std::int64_t>(into.size()));
    const std::size_t count = std::min(bytes.size(), into.size());
    std::memcpy(into.data(), bytes.data(), count);
    return static_cast<std::int64_t>(count);
  };
  options.writeBack.copyRange = [](CloudProvider& provider, const CloudItem& item, std::int64_t offset,
                                   std::int64_t length, int fd) -> std::int64_t {
    const std::string bytes = static_cast<FakeCloudProvider&>(provider).readRange(item, offset, length);
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
      throw std::system_error(errno, std::generic_category(), "pwrite");
    }
    return static_cast<std::int64_t>(bytes.size());
  };
  volume_ = QuillmereVolume::create(std::move(options));
  return volume_;
}

void VolumeFixture::restart() {
  volume();
  const auto writeBack = volume_->writeBack();
  volume_->changes()->stop();
  writeBack->shutdown();
  writeBack->waitIdle();
  scheduler_->shutdown();
  {
    TreeLock::Guard guard(volume_->tree()->lock());
    for (const auto& node : writeBack->stagedNodes(guard)) node->upload.reset();
  }
  volume_->tree()->executors().shutdown();
  volume_.reset();
  UploadRecordWriter::shared().drain();
  scheduler_ = std::make_shared<ManualScheduler>(clock_);
  restarted_ = true;
  volume()->writeBack()->waitIdle();
  UploadRecordWriter::shared().drain();
}

void VolumeFixture::relist(const NodePtr& folder) {
  ListingTask listing;
  {
    TreeLock::Guard guard(volume()->tree()->lock());
    listing = volume()->tree()->joinListingLocked(folder, false, guard);
  }
  listing.wait();
}

NodePtr VolumeFixture::accountFolder() {
  CapacityPacker packer;
  const auto outcome = enumerate(root(), 0, false, packer);
  EXPECT_EQ(outcome.error, 0);
  if (packer.entries.size() < 3) {
    ADD_FAILURE() << "the root lists no account";
    return nullptr;
  }
  return lookup(root(), packer.entries[2].name);
}

Outcome<std::shared_ptr<fsk::Item>, fsk::FileName> VolumeFixture::lookupOutcome(const NodePtr& directory,
                                                                                const std::string& name) {
  Awaited<std::shared_ptr<fsk::Item>, fsk::FileName> answer;
  volume()->lookupItem(fsk::FileName::fromString(name), directory, answer.reply());
  return answer.get();
}

NodePtr VolumeFixture::lookup(const NodePtr& directory, const std::string& name) {
  const auto outcome = lookupOutcome(directory, name);
  EXPECT_EQ(outcome.error, 0) << "lookup " << name;
  return std::dynamic_pointer_cast<Node>(outcome.value<0>());
}

fsk::ItemAttributes VolumeFixture::attributes(const NodePtr& node) {
  Awaited<fsk::ItemAttributes> answer;
  volume()->getAttributes(node, answer.reply());
  const auto outcome = answer.get();
  EXPECT_EQ(outcome.error, 0);
  return outcome.value<0>();
}

Outcome<std::uint64_t> VolumeFixture::enumerate(const NodePtr& directory, std::uint64_t cookie, bool withAttributes,
                                                CapacityPacker& packer) {
  Awaited<std::uint64_t> answer;
  // The packer outlives the request: the fixture's caller keeps it.
  std::shared_ptr<fsk::DirectoryEntryPacker> shared(std::shared_ptr<void>(), &packer);
  volume()->enumerateDirectory(directory, cookie, 77, withAttributes, shared, answer.reply());
  return answer.get();
}

Outcome<std::size_t> VolumeFixture::read(const NodePtr& file, std::int64_t offset, std::size_t length,
                                         std::size_t bufferLength, std::string* bytes) {
  auto buffer = std::make_shared<fsk::FileDataBuffer>(bufferLength);
  Awaited<std::size_t> answer;
  volume()->read(file, offset, length, buffer, answer.reply());
  auto outcome = answer.get();
  if (bytes) {
    bytes->clear();
    for (const auto piece : buffer->pieces(outcome.value<0>())) {
      bytes->append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
  }
  return outcome;
}

Outcome<std::size_t> VolumeFixture::write(const NodePtr& file, std::int64_t offset, const std::string& bytes) {
  Awaited<std::size_t> answer;
  volume()->write(bytes, file, offset, answer.reply());
  return answer.get();
}

Outcome<std::shared_ptr<fsk::Item>, fsk::FileName> VolumeFixture::create(const NodePtr& directory,
                                                                         const std::string& name, fsk::ItemType type) {
  Awaited<std::shared_ptr<fsk::Item>, fsk::FileName> answer;
  volume()->createItem(fsk::FileName::fromString(name), type, directory, fsk::ItemAttributes{}, answer.reply());
  return answer.get();
}

Outcome<fsk::FileName> VolumeFixture::rename(const NodePtr& item, const NodePtr& from, const std::string& newName,
                                             const NodePtr& to, const NodePtr& over) {
  Awaited<fsk::FileName> answer;
  volume()->renameItem(item, from, fsk::FileName(), fsk::FileName::fromString(newName), to, over, answer.reply());
  return answer.get();
}

Outcome<> VolumeFixture::remove(const NodePtr& item, const NodePtr& from, const std::string& name) {
  Awaited<> answer;
  volume()->removeItem(item, fsk::FileName::fromString(name), from, answer.reply());
  return answer.get();
}

Outcome<fsk::ItemAttributes> VolumeFixture::setSize(const NodePtr& item, std::uint64_t size) {
  Awaited<fsk::ItemAttributes> answer;
  volume()->setAttributes(fsk::SetAttributesRequest{size}, item, answer.reply());
  return answer.get();
}

void VolumeFixture::open(const NodePtr& node) {
  Awaited<> answer;
  volume()->openItem(node, fsk::OpenModes{.read = true, .write = true}, answer.reply());
  EXPECT_EQ(answer.get().error, 0);
}

void VolumeFixture::close(const NodePtr& node, bool keepingModes) {
  Awaited<> answer;
  volume()->closeItem(node, fsk::OpenModes{.read = keepingModes}, answer.reply());
  EXPECT_EQ(answer.get().error, 0);
}

}  // namespace qm::fs::testing
