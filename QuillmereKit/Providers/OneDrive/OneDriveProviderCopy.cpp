// Copies: Graph accepts a copy at once and names a monitor that tells when it has finished.

#include "Platform/Http/RequestChecks.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

namespace qm {

std::optional<CloudItem> OneDriveProvider::copy(const CloudItem& item, const CloudItem& destination) {
  Json parent = {{"id", resolvedID(destination)}};
  if (const auto& driveID = destination.driveID ? destination.driveID : item.driveID) parent["driveId"] = *driveID;
  const Json body = {{"parentReference", parent}, {"name", item.name}};
  const auto reply = send(
      graphRequest(itemPath(item.remoteID) + "/copy", {{"@microsoft.graph.conflictBehavior", "rename"}}, "POST", body));

  // The copy was accepted; without a monitor it is simply not followed.
  const auto monitor = reply.response.headers.value("Location");
  if (!monitor || !isAllowedURL(*monitor)) return std::nullopt;

  // The monitor URL carries its own authorisation: no token goes there.
  const HttpRequest poll = linkRequest(*monitor);
  for (int polls = 0;;) {
    sleeper_->sleep(kCopyPollIntervalSeconds);
    const auto status = http_->send(poll, AuthorizedHTTPClient::Body::none(), false);
    std::optional<GraphWire::Status> report;
    try {
      report = AuthorizedHTTPClient::decodeReply<GraphWire::Status>(status.body);
    } catch (const CloudError&) {
      // A reply that is not a status report counts as "not finished yet".
    }
    const std::string state = report ? report->status.value_or("") : "";
    if (state == "completed") return std::nullopt;
    if (state == "failed" || state == "cancelled" || state == "deleteFailed") {
      const auto message = report->error ? report->error->message : std::nullopt;
      throw CloudError::http(500, message.value_or("OneDrive couldn't finish the copy."));
    }
    if (++polls >= kMaxCopyPolls) {
      throw CloudError::http(504, "OneDrive is still copying. The copy will appear when it finishes.");
    }
  }
}

}  // namespace qm
