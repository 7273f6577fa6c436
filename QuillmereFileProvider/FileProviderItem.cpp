/*
 * Builds the items shown to the system from cloud metadata: identifiers, presented names, types,
 * capabilities and versions. A remote item gets its name and type first, then the Google Workspace
 * adjustments, and its version last, since the metadata version contains the final name. Account
 * folders and the root are built separately with narrower capabilities and simpler versions. The
 * capabilities mirror what the create, modify and delete operations accept, so the two have to
 * change together.
 */
#include "QuillmereFileProvider/FileProviderItem.h"

#include <algorithm>

#include "Platform/DecimalText.h"
#include "Platform/UniformType.h"
#include "QuillmereFileProvider/ItemID.h"
#include "QuillmereKit/Model/FileNaming.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {
namespace {

using Caps = fp::ItemCapabilities;
constexpr Caps::Bits kRemoteCapabilities =
    Caps::allowsReading | Caps::allowsWriting | Caps::allowsReparenting | Caps::allowsRenaming | Caps::allowsDeleting;
// Without writing and renaming: the file is an export of the document, and `modifyItem` refuses to
// rename such documents.
constexpr Caps::Bits kExportedCapabilities = Caps::allowsReading | Caps::allowsReparenting | Caps::allowsDeleting;
// Writing lets items be added inside; renaming, moving and deleting are left out because the
// operations refuse them for account folders.
constexpr Caps::Bits kAccountFolderCapabilities = Caps::allowsReading | Caps::allowsWriting;
constexpr Caps::Bits kRootCapabilities = Caps::allowsReading;
constexpr char kSeparator = '|';

// Joins the format number, name, parent and content version, so a rename or a move changes this
// version while the content version can stay the same. Raising the format number changes it for
// every remote item at once, even if nothing changed on the service.
std::string metadataVersion(const std::string& filename, const fp::ItemIdentifier& parent,
                            const std::string& contentVersion) {
  return std::to_string(SharedEnvironment::fileProviderItemFormat) + kSeparator + filename + kSeparator + parent +
         kSeparator + contentVersion;
}

// The cleaning rules of local names ("/", ":" and NUL become "-"; nothing becomes "Untitled"), but
// never cut to a local file-name limit: the system shows the name the service holds, however long;
// only the files we hand over carry names cut to fit.
std::string presentedName(std::string_view name) {
  std::string out(name);
  // Replaces byte for byte, so "a/b:c" becomes "a-b-c" with its length kept. The test below comes
  // after this, so "/" ends up as "-" and not as "Untitled".
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == ':' || c == '\0'; }, '-');
  if (out.empty() || out == "." || out == "..") return "Untitled";
  return out;
}

}  // namespace

std::optional<GoogleExportFormat> googleExportFormat(std::string_view mimeType) {
  // The platform table holds every Office Open XML type, so the data fallback is never needed here.
  if (mimeType == "application/vnd.google-apps.document") return GoogleExportFormat{"docx", fp::UTType::wordDocument()};
  if (mimeType == "application/vnd.google-apps.spreadsheet") return GoogleExportFormat{"xlsx", fp::UTType::spreadsheet()};
  if (mimeType == "application/vnd.google-apps.presentation")
    return GoogleExportFormat{"pptx", fp::UTType::presentation()};
  if (mimeType == "application/vnd.google-apps.drawing") return GoogleExportFormat{"png", fp::UTType::png()};
  // Other types, including Workspace types without an entry above, have no export format; the
  // constructor then keeps their own name, type, size and capabilities.
  return std::nullopt;
}

// A missing part keeps its place: with no hash, size or date the text is "|-1|", while a known
// size of zero gives "|0|". Partial fetches compare this version to tell whether remembered
// metadata is stale, so a change of layout makes versions the system already holds stop matching.
std::string FileProviderItem::fileContentVersion(const CloudItem& c) {
  std::string text = c.hashes.empty() ? std::string() : c.hashes.front().value;
  text += kSeparator;
  text += c.size ? std::to_string(*c.size) : std::string("-1");
  text += kSeparator;
  if (c.modifiedAt) text += shortestDecimalWithFraction(c.modifiedAt->unixSeconds());
  return text;
}

FileProviderItem::FileProviderItem(const CloudItem& c, const fp::ItemIdentifier& parent) {
  itemIdentifier = ItemID::item(c.accountID, c.remoteID).identifier();
  parentItemIdentifier = parent;
  contentModificationDate = c.modifiedAt;
  filename = presentedName(c.name);
  contentPolicy = fp::ContentPolicy::downloadLazily;
  std::string contentVersion;
  if (c.isFolder) {
    contentType = fp::UTType::folder();
    capabilities = kRemoteCapabilities;
    contentVersion = "folder";
  } else {
    contentType = fp::UTType(c.contentType().identifier());
    documentSize = c.size;
    capabilities = kRemoteCapabilities;
    if (c.isGoogleWorkspaceDocument()) {
      // Dereferences the MIME type unchecked, so `isGoogleWorkspaceDocument` may be true only for
      // items that have one.
      if (const auto format = googleExportFormat(*c.mimeType)) {
        // "Budget" becomes "Budget.xlsx", and a name that already ends in the extension isn't
        // given it twice. `modifyItem` compares against this presented name, not the service's.
        if (FileNaming::pathExtension(filename) != format->fileExtension) filename += "." + format->fileExtension;
        contentType = format->type;
        // The size the service reports isn't that of the exported file, so none is claimed.
        documentSize.reset();
        capabilities = kExportedCapabilities;
      }
    }
    contentVersion = fileContentVersion(c);
  }
  itemVersion = fp::ItemVersion{fp::bytesOf(contentVersion), fp::bytesOf(metadataVersion(filename, parent, contentVersion))};
}

// `among` must be the full account list, because the folder name is worked out against it;
// `createItem` finds an existing account folder by this name.
FileProviderItem FileProviderItem::accountFolder(const CloudAccount& account, const std::vector<CloudAccount>& among) {
  const std::string name = FileNaming::accountFolderName(account, among);
  FileProviderItem item;
  item.itemIdentifier = ItemID::account(account.id).identifier();
  item.parentItemIdentifier = std::string(fp::kRootContainerItemIdentifier);
  item.filename = presentedName(name);
  item.contentType = fp::UTType::folder();
  item.capabilities = kAccountFolderCapabilities;
  item.contentPolicy = fp::ContentPolicy::downloadLazily;
  // The content version is constant, so only a new name makes the folder look changed.
  item.itemVersion = fp::ItemVersion{fp::bytesOf("account"), fp::bytesOf(name)};
  return item;
}

FileProviderItem FileProviderItem::rootItem() {
  FileProviderItem item;
  item.itemIdentifier = std::string(fp::kRootContainerItemIdentifier);
  // The root is its own parent.
  item.parentItemIdentifier = std::string(fp::kRootContainerItemIdentifier);
  item.filename = "Quillmere";
  item.contentType = fp::UTType::folder();
  item.capabilities = kRootCapabilities;
  item.contentPolicy = fp::ContentPolicy::downloadLazily;
  item.itemVersion = fp::ItemVersion{fp::bytesOf("root"), fp::bytesOf("root")};
  return item;
}

}  // namespace qm
