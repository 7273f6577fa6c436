#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/State/PendingUpload.h"

namespace qm {

// The host's view of the volume's upload records: it may read them, cancel one by deleting its
// record, and ask for every failed upload to be retried at once.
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

  // Deletes the record and its staged data. HostError for text that is no id or an id without a record.
  static PendingUpload cancel(const std::string& idText);
};

}  // namespace qm
