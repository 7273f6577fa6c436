#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "QuillmereKit/Model/CloudProvider.h"

namespace qm {

// Moves whole trees for the host application: a remote folder down into a local folder, a local file
// or folder tree up into a remote folder, and items between places of one account or two accounts.
// Works only through CloudProvider and the local file system, one provider call at a time inside the
// calling task, and reports a fraction from 0 to 1. Nothing already done is undone on failure.
class TransferOperations {
 public:
  struct Tree {
    struct Dir {
      std::string relativePath;  // cleaned components joined by "/"
    };
    struct File {
      CloudItem item;
      std::string relativeDirectory;  // "" for a file directly in the walked folder
    };
    std::vector<Dir> folders;  // breadth-first: every folder after its parent
    std::vector<File> files;
  };

  struct LocalFile {
    std::filesystem::path url;
    std::string relativeDirectory;
  };

  using FolderCache = std::map<std::string, CloudItem>;

  // Returns the local folder that was created (the folder's name, numbered when taken).
  static std::filesystem::path downloadFolder(const CloudItem& folder, CloudProvider& provider,
                                              const std::filesystem::path& into, const FractionProgress& progress);
  // Returns the uploaded file's item, or the new top folder's.
  static CloudItem upload(const std::filesystem::path& local, CloudProvider& provider, const CloudItem& destination,
                          const FractionProgress& progress);
  static void copy(const CloudItem& item, CloudProvider& from, CloudProvider& to, const CloudItem& destination,
                   const FractionProgress& progress);

  static Tree remoteTree(const CloudItem& folder, CloudProvider& provider);
  // Regular files below the folder. Hidden entries (a name starting with ".") are skipped and not
  // descended into; symlinks are never followed, so a link cannot pull files from elsewhere.
  static std::vector<LocalFile> localFiles(const std::filesystem::path& folder);
  // Relative paths of the folders below the folder, sorted, so a folder precedes those inside it.
  static std::vector<std::string> localFolders(const std::filesystem::path& folder);
  static CloudItem ensureFolder(const std::string& path, FolderCache& cache, CloudProvider& provider);
  static void removeStagingFolder(const std::filesystem::path& folder);
};

}  // namespace qm
