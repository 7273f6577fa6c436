#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Uuid.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm {

// The host's view of the volume's upload records: it may read them, cancel one by deleting its
// record (also one that can't be read), and ask for every failed upload to be retried at once.
class HostUploads {
 public:
  // One line per record, newest first: id, state (with the failure text), account, size and name.
  // Names and messages come from outside: control characters are shown as "?".
  static std::vector<std::string> describe(const std::vector<PendingUpload>& records,
                                           const std::vector<CloudAccount>& accounts);
  static std::string stateText(const PendingUpload::State& state);
  // One line per record file that cannot be read (UploadQueue::unreadable()), with where it and its
  // staged data, when there is any, are kept.
  static std::vector<std::string> describeUnreadable(const std::vector<std::filesystem::path>& records);

  // Posts the retry notification.
  static void retryFailed();

  // What a cancel deleted: the record, or none for a record that couldn't be read.
  struct Cancelled {
    Uuid id;
    std::optional<PendingUpload> record;
  };
  // Deletes the record and its staged data; for a record that can't be read, set aside or not, its
  // file and its data. HostError for text that is no id or an id without a record.
  static Cancelled cancel(const std::string& idText);
  // The line that confirms it.
  static std::string describeCancelled(const Cancelled& cancelled);
};

}  // namespace qm
