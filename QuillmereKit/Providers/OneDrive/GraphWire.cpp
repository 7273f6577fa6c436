#include "QuillmereKit/Providers/OneDrive/GraphWire.h"

namespace qm {

using Item = GraphWire::Item;

Item::Folder JsonCoder<Item::Folder>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.childCount = r.optional<std::int64_t>("childCount")};
}

Item::Hashes JsonCoder<Item::Hashes>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {
      .sha1Hash = r.optional<std::string>("sha1Hash"),
      .sha256Hash = r.optional<std::string>("sha256Hash"),
      .quickXorHash = r.optional<std::string>("quickXorHash"),
  };
}

Item::File JsonCoder<Item::File>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.mimeType = r.optional<std::string>("mimeType"), .hashes = r.optional<Item::Hashes>("hashes")};
}

Item::Parent JsonCoder<Item::Parent>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {
      .id = r.optional<std::string>("id"),
      .driveId = r.optional<std::string>("driveId"),
      .path = r.optional<std::string>("path"),
  };
}

Item::Deleted JsonCoder<Item::Deleted>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {};
}

Item::Package JsonCoder<Item::Package>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.type = r.optional<std::string>("type")};
}

Item JsonCoder<Item>::decode(const JsonReader& r) {
  return {
      .id = r.required<std::string>("id"),
      .name = r.optional<std::string>("name"),
      .size = r.optional<std::int64_t>("size"),
      .lastModifiedDateTime = r.optional<std::string>("lastModifiedDateTime"),
      .folder = r.optional<Item::Folder>("folder"),
      .file = r.optional<Item::File>("file"),
      .parentReference = r.optional<Item::Parent>("parentReference"),
      .webUrl = r.optional<std::string>("webUrl"),
      .deleted = r.optional<Item::Deleted>("deleted"),
      .package = r.optional<Item::Package>("package"),
      .eTag = r.optional<std::string>("eTag"),
  };
}

GraphWire::Collection JsonCoder<GraphWire::Collection>::decode(const JsonReader& r) {
  GraphWire::Collection collection{
      .nextLink = r.optional<std::string>("@odata.nextLink"),
      .deltaLink = r.optional<std::string>("@odata.deltaLink"),
  };
  collection.value = r.decodableElements<Item>("value", collection.skipped);
  return collection;
}

GraphWire::ErrorDetail JsonCoder<GraphWire::ErrorDetail>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.code = r.optional<std::string>("code"), .message = r.optional<std::string>("message")};
}

GraphWire::ErrorEnvelope JsonCoder<GraphWire::ErrorEnvelope>::decode(const JsonReader& r) {
  return {.error = r.required<GraphWire::ErrorDetail>("error")};
}

GraphWire::Me JsonCoder<GraphWire::Me>::decode(const JsonReader& r) {
  return {
      .id = r.required<std::string>("id"),
      .displayName = r.optional<std::string>("displayName"),
      .mail = r.optional<std::string>("mail"),
      .userPrincipalName = r.optional<std::string>("userPrincipalName"),
  };
}

GraphWire::Drive::Quota JsonCoder<GraphWire::Drive::Quota>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.total = r.optional<std::int64_t>("total"), .used = r.optional<std::int64_t>("used")};
}

GraphWire::Drive JsonCoder<GraphWire::Drive>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {.quota = r.optional<GraphWire::Drive::Quota>("quota")};
}

GraphWire::Status JsonCoder<GraphWire::Status>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {
      .status = r.optional<std::string>("status"),
      .resourceId = r.optional<std::string>("resourceId"),
      .error = r.optional<GraphWire::ErrorDetail>("error"),
  };
}

GraphWire::DownloadLinks JsonCoder<GraphWire::DownloadLinks>::decode(const JsonReader& r) {
  if (!r.value().is_object()) r.fail("an object");
  return {
      .graph = r.optional<std::string>("@microsoft.graph.downloadUrl"),
      .legacy = r.optional<std::string>("@content.downloadUrl"),
      .package = r.optional<Item::Package>("package"),
  };
}

GraphWire::Session JsonCoder<GraphWire::Session>::decode(const JsonReader& r) {
  return {.uploadUrl = r.required<std::string>("uploadUrl")};
}

}  // namespace qm
