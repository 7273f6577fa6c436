#pragma once

// The JSON records Microsoft Graph returns, field by field under Graph's own key names. Every field is
// optional unless noted; a missing required key or a value of the wrong JSON type makes the whole reply
// undecodable. Unknown keys are ignored. Dates stay text here; the item mapping parses them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.h"

namespace qm {

struct GraphWire {
  // A drive item.
  struct Item {
    struct Folder {
      std::optional<std::int64_t> childCount;
    };
    struct Hashes {
      std::optional<std::string> sha1Hash;
      std::optional<std::string> sha256Hash;
      std::optional<std::string> quickXorHash;
    };
    struct File {
      std::optional<std::string> mimeType;
      std::optional<Hashes> hashes;
    };
    struct Parent {
      std::optional<std::string> id;
      std::optional<std::string> driveId;
      std::optional<std::string> path;
    };
    // Its presence alone marks a deleted item; whatever it holds is not read.
    struct Deleted {};
    struct Package {
      std::optional<std::string> type;
    };

    std::string id;  // required
    std::optional<std::string> name;
    std::optional<std::int64_t> size;
    std::optional<std::string> lastModifiedDateTime;
    std::optional<Folder> folder;
    std::optional<File> file;
    std::optional<Parent> parentReference;
    std::optional<std::string> webUrl;
    std::optional<Deleted> deleted;
    std::optional<Package> package;
    // Changes with every change of the item; an If-Match of it guards a write against one made meanwhile.
    std::optional<std::string> eTag;
  };

  // A page of items: listings, search results and delta pages.
  struct Collection {
    std::vector<Item> value;               // required
    std::optional<std::string> nextLink;   // "@odata.nextLink"
    std::optional<std::string> deltaLink;  // "@odata.deltaLink"
    std::vector<std::string> skipped;      // why each item that does not decode was left out
  };

  struct ErrorDetail {
    std::optional<std::string> code;
    std::optional<std::string> message;
  };

  // {"error": {"code": ..., "message": ...}}
  struct ErrorEnvelope {
    ErrorDetail error;  // required
  };

  struct Me {
    std::string id;  // required
    std::optional<std::string> displayName;
    std::optional<std::string> mail;
    std::optional<std::string> userPrincipalName;
  };

  struct Drive {
    struct Quota {
      std::optional<std::int64_t> total;
      std::optional<std::int64_t> used;
    };
    std::optional<Quota> quota;
  };

  // A copy monitor's report.
  struct Status {
    std::optional<std::string> status;
    std::optional<std::string> resourceId;
    std::optional<ErrorDetail> error;
  };

  // The reply of a download-link lookup.
  struct DownloadLinks {
    std::optional<std::string> graph;   // "@microsoft.graph.downloadUrl"
    std::optional<std::string> legacy;  // "@content.downloadUrl"
    std::optional<Item::Package> package;
  };

  struct Session {
    std::string uploadUrl;  // required
  };
};

// Decoders only: the client never writes these records.
#define QM_GRAPH_DECODER(T)                     \
  template <>                                   \
  struct JsonCoder<T> {                         \
    static T decode(const JsonReader& reader);  \
  };
QM_GRAPH_DECODER(GraphWire::Item::Folder)
QM_GRAPH_DECODER(GraphWire::Item::Hashes)
QM_GRAPH_DECODER(GraphWire::Item::File)
QM_GRAPH_DECODER(GraphWire::Item::Parent)
QM_GRAPH_DECODER(GraphWire::Item::Deleted)
QM_GRAPH_DECODER(GraphWire::Item::Package)
QM_GRAPH_DECODER(GraphWire::Item)
QM_GRAPH_DECODER(GraphWire::Collection)
QM_GRAPH_DECODER(GraphWire::ErrorDetail)
QM_GRAPH_DECODER(GraphWire::ErrorEnvelope)
QM_GRAPH_DECODER(GraphWire::Me)
QM_GRAPH_DECODER(GraphWire::Drive::Quota)
QM_GRAPH_DECODER(GraphWire::Drive)
QM_GRAPH_DECODER(GraphWire::Status)
QM_GRAPH_DECODER(GraphWire::DownloadLinks)
QM_GRAPH_DECODER(GraphWire::Session)
#undef QM_GRAPH_DECODER

}  // namespace qm
