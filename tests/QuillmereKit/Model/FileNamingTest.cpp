#include "QuillmereKit/Model/FileNaming.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "Platform/TextCase.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

TEST(FileNamingTest, Sanitize) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a-b-c"}, {"", "Untitled"}, {".", "Untitled"}, {"..", "Untitled"},
      {"...", "..."},     {" ", " "},       {std::string("..\0x", 4), "..-x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(FileNaming::sanitize(input), expected) << input;
}

TEST(FileNamingTest, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
  const std::string e = "\xC3\xA9";  // "é", two bytes
  std::string longBase;
  for (int i = 0; i < 150; ++i) longBase += e;  // 300 bytes
  const std::string cut = FileNaming::sanitize(longBase + ".txt");
  EXPECT_LE(cut.size(), FileNaming::kNameMax);
  EXPECT_TRUE(cut.ends_with(".txt"));
  EXPECT_EQ(cut, longBase.substr(0, 250) + ".txt");  // 251 would split a character
  EXPECT_EQ(FileNaming::sanitize(longBase), longBase.substr(0, 254));
  // An extension too long to keep is cut with the rest.
  EXPECT_EQ(FileNaming::sanitize("a." + std::string(300, 'x')), "a." + std::string(253, 'x'));

  const std::string numbered = FileNaming::numberedName(std::string(255, 'n'), 12);
  EXPECT_EQ(numbered, std::string(250, 'n') + " (12)");
  std::set<std::string> taken{unicodeLowercased(cut)};
  const std::string unique = FileNaming::uniqueName(cut, taken);
  EXPECT_LE(unique.size(), FileNaming::kNameMax);
  EXPECT_TRUE(unique.ends_with(" (2).txt"));
}

TEST(FileNamingTest, UniqueURLSkipsEveryKindOfTakenName) {
  testing::TempDir dir;
  const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), "report.pdf"), dir / "report.pdf");
  touch("report.pdf");
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), "report.pdf"), dir / "report 2.pdf");
  std::filesystem::create_directory(dir / "report 2.pdf");  // a folder counts as taken
  std::filesystem::create_symlink(dir / "missing", dir / "report 3.pdf");  // and so does a dangling link
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), "report.pdf"), dir / "report 4.pdf");

  touch("archive.tar.gz");
  touch(".bashrc");
  touch("notes");
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), "archive.tar.gz"), dir / "archive.tar 2.gz");
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), ".bashrc"), dir / ".bashrc 2");
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), "notes"), dir / "notes 2");
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), "a/b"), dir / "a-b");
  EXPECT_EQ(FileNaming::uniqueURL(dir.path(), ".."), dir / "Untitled");
}

TEST(FileNamingTest, PublishUniqueNeverReplaces) {
  testing::TempDir dir;
  std::ofstream(dir / "report.pdf") << "old";
  std::ofstream(dir / ".incoming") << "new";
  const auto published = FileNaming::publishUnique(dir / ".incoming", dir.path(), "report.pdf");
  EXPECT_EQ(published, dir / "report 2.pdf");
  EXPECT_FALSE(std::filesystem::exists(dir / ".incoming"));
  std::ifstream old(dir / "report.pdf");
  std::string text;
  old >> text;
  EXPECT_EQ(text, "old");
}

TEST(FileNamingTest, AccountFolderName) {
  const auto make = [](ProviderKind kind, std::string email, std::string name) {
    return CloudAccount{.id = Uuid::random(), .provider = kind, .email = std::move(email),
                        .displayName = std::move(name)};
  };
  const auto google = make(ProviderKind::googleDrive, "g@example.com", "G");
  const auto work = make(ProviderKind::dropbox, "", "Work");
  const auto home = make(ProviderKind::dropbox, "home@example.com", "Home");
  const std::vector<CloudAccount> all = {google, work, home};
  EXPECT_EQ(FileNaming::accountFolderName(google, all), "Google Drive");
  EXPECT_EQ(FileNaming::accountFolderName(work, all), "Dropbox (Work)");
  EXPECT_EQ(FileNaming::accountFolderName(home, all), "Dropbox (home@example.com)");
  EXPECT_EQ(FileNaming::accountFolderName(work, {}), "Dropbox");
}

TEST(FileNamingTest, UniqueNameIsCaseInsensitive) {
  std::set<std::string> taken;
  EXPECT_EQ(FileNaming::uniqueName("Photo.JPG", taken), "Photo.JPG");
  EXPECT_TRUE(taken.contains("photo.jpg"));
  EXPECT_EQ(FileNaming::uniqueName("PHOTO.jpg", taken), "PHOTO (2).jpg");
  EXPECT_TRUE(taken.contains("photo (2).jpg"));
  EXPECT_EQ(FileNaming::uniqueName("photo.jpg", taken), "photo (3).jpg");

  taken = {"notes"};
  EXPECT_EQ(FileNaming::uniqueName("Notes", taken), "Notes (2)");

  // Full Unicode lower-casing, not byte-wise: "Ärger" and "ärger" are one name, and so are the
  // composed and decomposed forms of "é".
  taken.clear();
  EXPECT_EQ(FileNaming::uniqueName("Ärger.txt", taken), "Ärger.txt");
  EXPECT_EQ(FileNaming::uniqueName("ärger.txt", taken), "ärger (2).txt");
  EXPECT_EQ(FileNaming::uniqueName("caf\u00e9", taken), "caf\u00e9");
  EXPECT_EQ(FileNaming::uniqueName("CAFE\u0301", taken), "CAFE\u0301 (2)");
}

}  // namespace
}  // namespace qm
