#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm {

// The persisted record of one staged upload of the mounted volume: where the file goes, how many
// bytes were staged and how far the upload has come. Stored by UploadQueue beside the staged data.
struct PendingUpload {
  // Whether a new file is created (in `parent`, or the account's root when it has none) or an
  // existing file's contents are replaced.
  class Target {
   public:
    enum class Kind { newFile, replace };

    static Target newFile(std::optional<CloudItem> parent = std::nullopt,
                          std::optional<std::string> remoteID = std::nullopt,
                          std::vector<ContentHash> attemptHashes = {}) {
      return Target(Kind::newFile, std::move(parent), std::move(remoteID), std::move(attemptHashes));
    }
    static Target replace(CloudItem file) { return Target(Kind::replace, std::move(file), std::nullopt, {}); }

    Kind kind() const { return kind_; }
    // newFile: the folder to create the file in, absent for the root.
    const std::optional<CloudItem>& parent() const { return item_; }
    // newFile: the id the file is created with, fixed before the first attempt where the service
    // takes one, so that no later attempt can create a second file; absent where the service tells
    // files apart by their name, and in records of older versions.
    const std::optional<std::string>& remoteID() const { return remoteID_; }
    // newFile: the digest of the bytes each attempt sent, kept before it was sent where the service
    // takes no id, so that a later attempt knows a file an attempt whose end is unknown made (and
    // replaces its content); empty in records of older versions.
    const std::vector<ContentHash>& attemptHashes() const { return attemptHashes_; }
    // replace: the file whose contents are replaced.
    const CloudItem& replaced() const { return *item_; }

    bool operator==(const Target&) const = default;

   private:
    Target(Kind kind, std::optional<CloudItem> item, std::optional<std::string> remoteID,
           std::vector<ContentHash> attemptHashes)
        : kind_(kind),
          item_(std::move(item)),
          remoteID_(std::move(remoteID)),
          attemptHashes_(std::move(attemptHashes)) {}
    Kind kind_;
    std::optional<CloudItem> item_;
    std::optional<std::string> remoteID_;
    std::vector<ContentHash> attemptHashes_;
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

  bool operator==(const PendingUpload&) const = default;
};

// {"newFile":{}} / {"newFile":{"parent":item,"remoteID":id,"attemptHashes":[hash]}} (each optional) /
// {"replace":{"_0":item}}.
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
