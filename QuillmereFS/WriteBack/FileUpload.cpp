#include "QuillmereFS/WriteBack/FileUpload.h"

namespace qm::fs {

const FileUpload& FileUpload::of(const Node& node) {
  // Never destroyed: a pool thread at process exit may still ask.
  static const FileUpload* const none = new FileUpload;
  return node.upload ? *node.upload : *none;
}

FileUpload& FileUpload::at(Node& node) {
  if (!node.upload) node.upload = std::make_shared<FileUpload>();
  return *node.upload;
}

FileUpload::Phase FileUpload::phase() const {
  if (uploading) return Phase::uploading;
  if (!staging) return Phase::clean;
  if (discarded) return Phase::discarded;
  switch (recordState.kind()) {
    case PendingUpload::State::Kind::writing:
      return Phase::writing;
    case PendingUpload::State::Kind::failed:
      return Phase::failed;
    case PendingUpload::State::Kind::waiting:
    case PendingUpload::State::Kind::uploading:
      break;
  }
  return Phase::waiting;
}

}  // namespace qm::fs
