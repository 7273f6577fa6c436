#include "QuillmereHost/HostUploads.h"

#include <algorithm>

#include "QuillmereHost/HostError.h"
#include "QuillmereKit/State/SharedEnvironment.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm {
namespace {

std::string printable(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

std::string accountText(const std::vector<CloudAccount>& accounts, const Uuid& id) {
  const auto found = std::find_if(accounts.begin(), accounts.end(), [&](const CloudAccount& a) { return a.id == id; });
  if (found == accounts.end()) return "(removed account " + id.uuidString() + ")";
  return std::string(displayName(found->provider)) + " " + printable(found->label());
}

}  // namespace

std::string HostUploads::stateText(const PendingUpload::State& state) {
  switch (state.kind()) {
    case PendingUpload::State::Kind::writing: return "writing";
    case PendingUpload::State::Kind::waiting: return "waiting";
    case PendingUpload::State::Kind::uploading: return "uploading";
    case PendingUpload::State::Kind::failed: return "failed: " + printable(state.message());
  }
  return "";
}

std::vector<std::string> HostUploads::describe(const std::vector<PendingUpload>& records,
                                               const std::vector<CloudAccount>& accounts) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    // A file deleted here that an upload may have made at the service: it has no bytes to send.
    const bool deletion = record.target.kind() == PendingUpload::Target::Kind::deletion;
    lines.push_back(record.id.uuidString() + "  " + (deletion ? "deleting at the service, " : "") +
                    stateText(record.state) + "\n    " + accountText(accounts, record.accountID) + "  " +
                    printable(record.name) + "  " + (deletion ? "" : std::to_string(record.size) + " bytes  ") +
                    "updated " + record.updatedAt.iso8601WholeSeconds());
  }
  return lines;
}

std::vector<std::string> HostUploads::describeUnreadable(const std::vector<std::filesystem::path>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    std::string line = printable(record.stem().string()) + "  unreadable: its record can't be read\n    record " +
                       printable(record.string());
    auto data = record;
    data.replace_extension(".data");
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(data, ec))) line += "\n    data " + printable(data.string());
    lines.push_back(std::move(line));
  }
  return lines;
}

void HostUploads::retryFailed() { SharedEnvironment::post(UploadQueue::retryNotification); }

HostUploads::Cancelled HostUploads::cancel(const std::string& idText) {
  // Parsed before it names a file: only an upload id ever reaches a path.
  const auto id = Uuid::parse(idText);
  if (!id) throw HostError("\"" + printable(idText) + "\" is not an upload id (see: quillmere uploads)");
  const auto records = UploadQueue::all();
  const auto found = std::find_if(records.begin(), records.end(), [&](const PendingUpload& r) { return r.id == *id; });
  if (found != records.end()) {
    UploadQueue::remove(*id);
    return {*id, *found};
  }
  if (UploadQueue::removeUnreadable(*id)) return {*id, std::nullopt};
  throw HostError("there is no upload " + id->uuidString() + " (see: quillmere uploads)");
}

std::string HostUploads::describeCancelled(const Cancelled& cancelled) {
  if (!cancelled.record) return "Deleted the unreadable upload record " + cancelled.id.uuidString() + " and its data.";
  return "Cancelled the upload of " + printable(cancelled.record->name) + " (" + cancelled.id.uuidString() + ").";
}

}  // namespace qm
