// The change feed: Graph's delta links of the drive root serve as change tokens, handed back unchanged.

#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"

#include "QuillmereKit/Model/PageTokenGuard.h"

namespace qm {
namespace {

constexpr const char* kNoDeltaLink = "OneDrive didn't return a delta link.";

}  // namespace

std::string OneDriveProvider::latestChangeToken() {
  HttpRequest request = graphRequest("/me/drive/root/delta", {{"token", "latest"}});
  PageTokenGuard links;
  for (;;) {
    const auto reply = http_->send(request);
    const auto page = AuthorizedHTTPClient::decodeReply<GraphWire::Collection>(reply.body);
    // The token is stored by callers and later requested with the bearer token.
    if (page.deltaLink) return checkedGraphLink(*page.deltaLink);
    if (!page.nextLink) throw CloudError::invalidResponse(kNoDeltaLink);
    request = linkRequest(checkedGraphLink(links.next(*page.nextLink)));
  }
}

ChangeBatch OneDriveProvider::changes(const std::string& token) {
  // A token comes back from outside the process; one that is not a link into Graph is treated like
  // an expired one, so the caller starts over with a fresh token instead of sending this one anywhere.
  if (!isGraphLink(token)) throw CloudError::changeTokenExpired();
  GraphWire::Collection page;
  try {
    page = sendAndDecode<GraphWire::Collection>(linkRequest(token));
  } catch (const CloudError& e) {
    if (e.kind() == CloudError::Case::http && e.status() == 410) throw CloudError::changeTokenExpired();
    throw;
  }
  logSkippedEntries("the change feed", page.skipped);
  const std::string rootID = resolvedID(rootFolder());
  ChangeBatch batch;
  for (const auto& entry : page.value) {
    if (entry.id == rootID) continue;
    if (entry.deleted) {
      batch.deletedIDs.push_back(entry.id);
    } else if (auto item = cloudItem(entry)) {
      batch.updated.push_back(std::move(*item));
    }
  }
  if (page.nextLink) {
    // A next page that is this page would make the caller read it for ever.
    batch.nextToken = checkedGraphLink(PageTokenGuard(token).next(*page.nextLink));
    batch.hasMore = true;
  } else if (page.deltaLink) {
    batch.nextToken = checkedGraphLink(*page.deltaLink);
    batch.hasMore = false;
  } else {
    throw CloudError::invalidResponse(kNoDeltaLink);
  }
  return batch;
}

CloudItem OneDriveProvider::fetchItem(const std::string& remoteID) {
  const auto item = sendAndDecode<GraphWire::Item>(
      graphRequest(itemPath(remoteID), {{"$select", std::string(kItemFields)}}));
  auto mapped = cloudItem(item);
  if (!mapped) throw CloudError::notFound();
  return std::move(*mapped);
}

std::string OneDriveProvider::rootParentID() { return resolvedID(rootFolder()); }

}  // namespace qm
