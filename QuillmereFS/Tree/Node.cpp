#include "QuillmereFS/Tree/Node.h"

namespace qm::fs {
namespace {

// Whether XML 1.0 can carry the text: no control characters but tab, LF and CR, no U+FFFE/U+FFFF,
// valid UTF-8 (surrogates excluded).
bool isXmlText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t scalar = 0;
    std::size_t length = 0;
    if (c < 0x80) {
      scalar = c;
      length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      scalar = c & 0x1F;
      length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      scalar = c & 0x0F;
      length = 3;
    } else if ((c & 0xF8) == 0xF0) {
      scalar = c & 0x07;
      length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < kMinimum[length] || scalar > 0x10FFFF) return false;
    if (scalar < 0x20 && scalar != 0x09 && scalar != 0x0A && scalar != 0x0D) return false;
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar == 0xFFFE || scalar == 0xFFFF) return false;
    i += length;
  }
  return true;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Uuid> Node::Kind::accountID() const {
  if (const auto* a = std::get_if<Account>(&value_)) return a->id;
  if (const auto* i = std::get_if<CloudItem>(&value_)) return i->accountID;
  if (const auto* n = std::get_if<NewFile>(&value_)) return n->accountID;
  return std::nullopt;
}

Node::KindField& Node::KindField::operator=(Kind next) {
  const CloudItem* current = item();
  if (current && !earlierKey_) {
    const CloudItem* replacement = next.item();
    if (!replacement || replacement->accountID != current->accountID || replacement->remoteID != current->remoteID) {
      earlierKey_ = std::make_unique<std::string>(current->id());
    }
  }
  Kind::operator=(std::move(next));
  return *this;
}

Node::Node(Key, NodeID id_, Kind kind_, std::string name_, std::weak_ptr<Node> parent_)
    : id(id_), kind(std::move(kind_)), name(std::move(name_)), parent(std::move(parent_)) {}

Node::~Node() = default;

std::optional<std::string> linkFileContent(const std::string& url) {
  if (!isXmlText(url)) return std::nullopt;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>URL</key>\n"
      "\t<string>";
  out += xmlEscaped(url);
  out +=
      "</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::optional<std::string> Node::synthesizedContent(const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const CloudItem* item = kind.item();
  if (!item || !item->isGoogleWorkspaceDocument() || !item->webURL) return std::nullopt;
  return linkFileContent(*item->webURL);
}

std::uint64_t Node::fileSize(const TreeLock::Held& held) const {
  held.lock().assertHeld();
  if (stagedSize) return *stagedSize;
  if (auto content = synthesizedContent(held)) return content->size();
  if (const CloudItem* item = kind.item()) {
    if (item->size && *item->size >= 1) return static_cast<std::uint64_t>(*item->size);
  }
  return 0;
}

std::optional<std::string> Node::cacheKey(const TreeLock::Held& held) const {
  held.lock().assertHeld();
  const CloudItem* item = kind.item();
  if (!item) return std::nullopt;
  return item->contentKey();
}

}  // namespace qm::fs
