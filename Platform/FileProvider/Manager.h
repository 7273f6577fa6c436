#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Platform/FileProvider/Domain.h"
#include "Platform/Mutex.h"

namespace qm::fp {

// The system's side of one domain, as far as an extension sees it: the folder into which the
// extension puts the files it hands over.
class Manager {
 public:
  explicit Manager(std::filesystem::path storage) : storage_(std::move(storage)) {}

  // The domain's temporary folder, created on demand with mode 0700 (owner only: downloaded contents
  // are the user's files). Throws std::system_error when it cannot be made, or when something other
  // than a folder of ours stands in its place.
  std::filesystem::path temporaryDirectoryURL() const;

 private:
  std::filesystem::path storage_;
};

// The managers of the domains the system knows. An extension asks for its domain's manager; there may
// be none (the domain was removed meanwhile).
class ManagerRegistry {
 public:
  static std::shared_ptr<Manager> managerFor(const Domain& domain);
  // The system registers a domain with the folder it keeps for it, and removes it again.
  static void add(const Domain& domain, std::filesystem::path storage);
  static void remove(const Domain& domain);

 private:
  static Mutex mutex_;
  static std::map<std::string, std::shared_ptr<Manager>> managers_ QM_GUARDED_BY(mutex_);
};

}  // namespace qm::fp
