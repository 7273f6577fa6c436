#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Model/CloudItem.h"
#include "QuillmereKit/Model/NewFileClaim.h"

namespace qm {

// The persisted record of one staged upload of the mounted volume: where the file goes, how many
// bytes were staged and how far the upload has come. Stored by UploadQueue beside the staged data.
struct PendingUpload {
  // Whether a new file is created (in `parent`, or the account's root when it has none), an existing
  // file's contents are replaced, or a file that an attempt of unknown end may have made is deleted.
  class Target {
   public:
    enum class Kind { newFile, replace, deletion };

    static Target newFile(std::optional<CloudItem> parent = std::nullopt,
                          std::optional<std::string> remoteID = std::nullopt,
                          std::optional<NewFileClaim> claim = std::nullopt) {
      return Target(Kind::newFile, std::move(parent), std::move(remoteID), std::move(claim), true);
    }
    static Target replace(CloudItem file) {
      return Target(Kind::replace, std::move(file), std::nullopt, std::nullopt, true);
    }
    // The new file was deleted here while an attempt of it may have made it at the service: what the
    // claim names in `parent` (or the account's root) is deleted there, and nothing else.
    static Target deletion(std::optional<CloudItem> parent, NewFileClaim claim) {
      return Target(Kind::deletion, std::move(parent), std::nullopt, std::move(claim), true);
    }
    // A new file's target as an older version recorded it, before claims were kept: no claim then says
    // nothing of whether an attempt reached the service.
    static Target legacyNewFile(std::optional<CloudItem> parent, std::optional<std::string> remoteID) {
      return Target(Kind::newFile, std::move(parent), std::move(remoteID), std::nullopt, false);
    }

    Kind kind() const { return kind_; }
    // newFile and deletion: the folder the file is (or was) created in, absent for the root.
    const std::optional<CloudItem>& parent() const { return item_; }
    // newFile: the id the file is created with, fixed before the first attempt where the service
    // takes one, so that no later attempt can create a second file; absent where the service tells
    // files apart by their name, and in records of older versions.
    const std::optional<std::string>& remoteID() const { return remoteID_; }
    // newFile: what an attempt whose end is unknown may have made at the service (kept before its
    // request goes out, dropped once that attempt is known to have failed); deletion: what is deleted.
    const std::optional<NewFileClaim>& claim() const { return claim_; }
    // Whether the record keeps claims: without one, no attempt of it may have made the file. False only
    // for new files recorded by older versions.
    bool keepsClaims() const { return keepsClaims_; }
    // replace: the file whose contents are replaced.
    const CloudItem& replaced() const { return *item_; }

    bool operator==(const Target&) const = default;

   private:
    Target(Kind kind, std::optional<CloudItem> item, std::optional<std::string> remoteID,
           std::optional<NewFileClaim> claim, bool keepsClaims)
        : kind_(kind),
          item_(std::move(item)),
          remoteID_(std::move(remoteID)),
          claim_(std::move(claim)),
          keepsClaims_(keepsClaims) {}
    Kind kind_;
    std::optional<CloudItem> item_;
    std::optional<std::string> remoteID_;
    std::optional<NewFileClaim> claim_;
    bool keepsClaims_ = true;
  };

  class State {
   public:
    enum class Kind {
      writing,    // the staged data is still being written
      waiting,    // complete, the upload has not started
      uploading,  // the upload is running
      failed,     // the last attempt failed with message()
    };

    static State writing() { return State(Kind::writing, {}); }
    static State waiting() { return State(Kind::waiting, {}); }
    static State uploading() { return State(Kind::uploading, {}); }
    static State failed(std::string message) { return State(Kind::failed, std::move(message)); }

    Kind kind() const { return kind_; }
    // The user message of the failure; empty for the other states.
    const std::string& message() const { return message_; }

    bool operator==(const State&) const = default;

   private:
    State(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
  };

  Uuid id;
  Uuid accountID;
  std::string name;
  Target target = Target::newFile();
  std::int64_t size = 0;
  State state = State::writing();
  Date updatedAt;

  // The staged data is whole (every state but writing) and can be uploaded again.
  bool isComplete() const { return state.kind() != State::Kind::writing; }
  // Whether the record's work needs its data file: a deletion needs none.
  bool needsData() const { return target.kind() != Target::Kind::deletion; }

  bool operator==(const PendingUpload&) const = default;
};

// {"newFile":{"claims":true}} / {"newFile":{"parent":item,"remoteID":id,"claim":claim,"claims":true}}
// (each optional) / {"replace":{"_0":item}} / {"deletion":{"parent":item,"claim":claim}}. A newFile
// without "claims" is an older version's: its "attemptHashes" (the digests of its attempts) read as a
// claim at the record's name.
template <>
struct JsonCoder<PendingUpload::Target> {
  static PendingUpload::Target decode(const JsonReader& r);
  static Json encode(const PendingUpload::Target& v, DateCoding dates);
};

// {"writing":{}} / {"waiting":{}} / {"uploading":{}} / {"failed":{"_0":message}}.
template <>
struct JsonCoder<PendingUpload::State> {
  static PendingUpload::State decode(const JsonReader& r);
  static Json encode(const PendingUpload::State& v, DateCoding dates);
};

template <>
struct JsonCoder<PendingUpload> {
  static PendingUpload decode(const JsonReader& r);
  static Json encode(const PendingUpload& v, DateCoding dates);
};

}  // namespace qm
