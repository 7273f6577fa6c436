#include "tests/QuillmereFS/WriteBack/DiskRemote.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Platform/FileIO.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Content/ContentChangedError.h"

namespace qm::fs::wbtest {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

DiskRemote::DiskRemote(CloudAccount account, std::filesystem::path folder)
    : StubProvider(std::move(account)), folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

CloudItem DiskRemote::rootFolder() const {
  CloudItem root = StubProvider::rootFolder();
  root.remoteID = "root";
  return root;
}

void DiskRemote::setHook(const std::string& point, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_[point] = std::move(hook);
}

void DiskRemote::failNext(const std::string& operation, int times) {
  std::lock_guard lock(mutex_);
  failures_[operation] = times;
}

void DiskRemote::refuseNamesWith(const std::string& characters) {
  std::lock_guard lock(mutex_);
  refused_ = characters;
}

void DiskRemote::checkName(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (name.find_first_of(refused_) != std::string::npos) throw CloudError::invalidName("The name is not allowed.");
}

int DiskRemote::count(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(operation);
  return it == counts_.end() ? 0 : it->second;
}

void DiskRemote::runHook(const std::string& point) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    const auto it = hooks_.find(point);
    if (it != hooks_.end()) hook = it->second;
  }
  if (hook) hook();
}

void DiskRemote::enter(const std::string& operation) {
  {
    std::lock_guard lock(mutex_);
    ++counts_[operation];
  }
  runHook(operation);
  std::lock_guard lock(mutex_);
  auto& failures = failures_[operation];
  if (failures > 0) {
    --failures;
    throw CloudError::http(500, operation + " failed");
  }
}

void DiskRemote::done(const std::string& operation) { runHook(operation + ":done"); }

CloudItem DiskRemote::store(const std::string& remoteID, const std::string& name, const std::string& parentID,
                            bool folder, const std::string* contents) {
  const auto base = folder_ / remoteID;
  if (contents) writeFileAtomically(base.string() + ".bytes", *contents);
  // The meta file last: the item exists once it is in place.
  writeFileAtomically(base.string() + ".meta", std::string(folder ? "folder" : "file") + "\n" + parentID + "\n" + name);
  return *load(remoteID);
}

std::optional<CloudItem> DiskRemote::load(const std::string& remoteID) const {
  const auto meta = readFileIfExists(folder_ / (remoteID + ".meta"));
  if (!meta) return std::nullopt;
  std::istringstream lines(*meta);
  std::string kind, parent, name;
  std::getline(lines, kind);
  std::getline(lines, parent);
  std::getline(lines, name);
  CloudItem item{.accountID = account().id, .provider = account().provider, .remoteID = remoteID, .name = name,
                 .isFolder = kind == "folder", .parentIDs = {parent}};
  if (!item.isFolder) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder_ / (remoteID + ".bytes"), ec);
    item.size = ec ? 0 : static_cast<std::int64_t>(size);
  }
  return item;
}

CloudItem DiskRemote::existing(const CloudItem& item) const {
  auto found = load(item.remoteID);
  if (!found) throw CloudError::notFound();
  return *found;
}

CloudItem DiskRemote::addFolder(const std::string& name, const CloudItem& parent) {
  return store(Uuid::random().uuidString(), name, parent.remoteID, true, nullptr);
}

CloudItem DiskRemote::addFile(const std::string& name, const CloudItem& parent, const std::string& contents) {
  return store(Uuid::random().uuidString(), name, parent.remoteID, false, &contents);
}

std::vector<CloudItem> DiskRemote::files() const {
  std::vector<CloudItem> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.path().extension() != ".meta") continue;
    if (auto item = load(entry.path().stem().string()); item && !item->isFolder) out.push_back(*item);
  }
  return out;
}

std::vector<CloudItem> DiskRemote::children(const CloudItem& folder) const {
  std::vector<CloudItem> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    if (entry.path().extension() != ".meta") continue;
    if (auto item = load(entry.path().stem().string()); item && item->parentIDs[0] == folder.remoteID) {
      out.push_back(*item);
    }
  }
  return out;
}

std::string DiskRemote::contents(const CloudItem& file) const { return readAll(folder_ / (file.remoteID + ".bytes")); }

void DiskRemote::overwrite(const CloudItem& file, const std::string& contents) {
  writeFileAtomically(folder_ / (file.remoteID + ".bytes"), contents);
}

std::int64_t DiskRemote::copyRange(const CloudItem& item, std::int64_t offset, std::int64_t length, int fd) {
  enter("copyRange");
  const std::string bytes = contents(item);
  const auto size = static_cast<std::int64_t>(bytes.size());
  // The services' replies state the file's size: one other than the item's is another version.
  if (length > 0 && item.size && *item.size != size) throw ContentChangedError(size);
  if (offset >= size || length <= 0) return 0;
  const auto count = std::min<std::int64_t>(length, static_cast<std::int64_t>(bytes.size()) - offset);
  if (::pwrite(fd, bytes.data() + offset, static_cast<std::size_t>(count), offset) != count) {
    throw std::runtime_error("copy failed");
  }
  done("copyRange");
  return count;
}

CloudPage DiskRemote::list(const CloudItem& folder, const std::optional<std::string>&) {
  enter("list");
  CloudPage page{children(folder), std::nullopt};
  done("list");
  return page;
}

CloudItem DiskRemote::upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                             const FractionProgress&) {
  enter("upload");
  checkName(name);
  const std::string bytes = readAll(file);
  auto item = store(Uuid::random().uuidString(), name, parent.remoteID, false, &bytes);
  done("upload");
  return item;
}

std::optional<std::string> DiskRemote::newFileID() {
  runHook("newFileID");
  return Uuid::random().uuidString();
}

CloudItem DiskRemote::uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                                    const std::optional<std::string>& remoteID, const std::optional<NewFileClaim>&,
                                    const BeforeCreate& beforeCreate, const FractionProgress&) {
  enter("upload");
  checkName(name);
  const std::string bytes = readAll(file);
  std::optional<CloudItem> item;
  if (remoteID) item = load(*remoteID);
  if (beforeCreate) beforeCreate(name, std::nullopt);
  if (!item) item = store(remoteID.value_or(Uuid::random().uuidString()), name, parent.remoteID, false, &bytes);
  done("upload");
  return *item;
}

CloudItem DiskRemote::replaceContents(const CloudItem& item, const std::filesystem::path& file,
                                      const FractionProgress&) {
  enter("replaceContents");
  const auto current = existing(item);
  const std::string bytes = readAll(file);
  auto replaced = store(item.remoteID, current.name, current.parentIDs[0], false, &bytes);
  done("replaceContents");
  return replaced;
}

CloudItem DiskRemote::rename(const CloudItem& item, const std::string& newName) {
  enter("rename");
  checkName(newName);
  const auto current = existing(item);
  auto renamed = store(item.remoteID, newName, current.parentIDs[0], current.isFolder, nullptr);
  done("rename");
  return renamed;
}

CloudItem DiskRemote::move(const CloudItem& item, const CloudItem& destination) {
  enter("move");
  const auto current = existing(item);
  auto moved = store(item.remoteID, current.name, destination.remoteID, current.isFolder, nullptr);
  done("move");
  return moved;
}

void DiskRemote::deleteItem(const CloudItem& item) {
  enter("deleteItem");
  std::filesystem::remove(folder_ / (item.remoteID + ".meta"));
  std::filesystem::remove(folder_ / (item.remoteID + ".bytes"));
  done("deleteItem");
}

CloudItem DiskRemote::fetchItem(const std::string& remoteID) {
  enter("fetchItem");
  CloudItem item;
  item.remoteID = remoteID;
  return existing(item);
}

}  // namespace qm::fs::wbtest
