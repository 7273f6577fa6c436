#include "QuillmereKit/Model/FileKind.h"

#include <gtest/gtest.h>

#include "Platform/UniformType.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm {
namespace {

TEST(FileKindTest, Classify) {
  struct Case {
    const char* name;
    std::optional<std::string> mime;
    bool folder;
    FileKind kind;
  };
  const Case cases[] = {
      {"photo.jpg", "image/jpeg", true, FileKind::folder},
      {"Budget", "application/vnd.google-apps.spreadsheet", false, FileKind::spreadsheet},
      {"x.pdf", "application/vnd.google-apps.form", false, FileKind::other},
      {"Drawing", "application/vnd.google-apps.drawing", false, FileKind::image},
      {"Report.PDF", std::nullopt, false, FileKind::pdf},
      {"scan.bin", "application/pdf", false, FileKind::pdf},
      {"data.json", std::nullopt, false, FileKind::code},
      {"notes.txt", std::nullopt, false, FileKind::text},
      {"main.c", std::nullopt, false, FileKind::code},
      {"backup.tar.gz", std::nullopt, false, FileKind::archive},
      {"clip.xyz", "video/mp4", false, FileKind::video},
      {"clip.xyz", std::nullopt, false, FileKind::other},
      {"README", "text/plain", false, FileKind::text},
      {"README", std::nullopt, false, FileKind::other},
      {"Keynote.key", std::nullopt, false, FileKind::presentation},
      {"song.MP3", std::nullopt, false, FileKind::audio},
      {"movie.mov", std::nullopt, false, FileKind::video},
      {"script.pl", std::nullopt, false, FileKind::code},  // by conformance to source code
      {"letter.docx", std::nullopt, false, FileKind::document},
      {"blob", "application/octet-stream", false, FileKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyFileKind(c.name, c.mime, c.folder), c.kind) << c.name;
  }
}

TEST(FileKindTest, ContentType) {
  struct Case {
    const char* name;
    std::optional<std::string> mime;
    bool folder;
    const char* identifier;
  };
  const Case cases[] = {
      {"Photos", std::nullopt, true, "public.folder"},
      {"Keynote.key", std::nullopt, false, "com.apple.iwork.keynote.sffkey"},
      {"Doc", "application/vnd.google-apps.document", false, "org.openxmlformats.wordprocessingml.document"},
      {"Sheet", "application/vnd.google-apps.spreadsheet", false, "org.openxmlformats.spreadsheetml.sheet"},
      {"Slides", "application/vnd.google-apps.presentation", false,
       "org.openxmlformats.presentationml.presentation"},
      {"clip.xyz", "video/mp4", false, "public.mpeg-4"},
      {"blob.xyz", std::nullopt, false, "public.data"},
      {"notes.txt", std::nullopt, false, "public.plain-text"},
  };
  for (const auto& c : cases) {
    const CloudItem item{.name = c.name, .isFolder = c.folder, .mimeType = c.mime};
    EXPECT_EQ(item.contentType().identifier(), c.identifier) << c.name;
  }
}

TEST(FileKindTest, NamesAndRawValues) {
  EXPECT_EQ(kAllFileKinds.size(), 12u);
  for (auto kind : kAllFileKinds) EXPECT_EQ(fileKindFromRawValue(rawValue(kind)), kind);
  EXPECT_EQ(fileKindFromRawValue("Folder"), std::nullopt);
  EXPECT_EQ(singularName(FileKind::other), "Document");
  EXPECT_EQ(displayName(FileKind::pdf), "PDFs");
  EXPECT_EQ(symbolName(FileKind::code), "chevron.left.forwardslash.chevron.right");
}

}  // namespace
}  // namespace qm
