#include "QuillmereKit/State/IDSetFiles.h"

#include <cstdio>

#include "Platform/FileIO.h"
#include "Platform/Json.h"
#include "Platform/Logger.h"
#include "Platform/Mutex.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {
namespace {

// Held for every read-modify-write of any of the files; never across anything but the file work.
constinit Mutex idSetLock;

const Logger& logger() {
  static const Logger log(std::string(kAppGroupIdentifierPrefix), "state");
  return log;
}

std::optional<IDSets> decode(std::string_view text) {
  try {
    const Json document = parseJson(text);
    if (!document.is_object()) return std::nullopt;
    IDSets sets;
    for (const auto& [key, ids] : document.items()) {
      if (!ids.is_array()) return std::nullopt;
      auto& set = sets[key];
      for (const auto& id : ids) {
        if (!id.is_string()) return std::nullopt;
        set.insert(id.get<std::string>());
      }
    }
    return sets;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The sets to change, or nothing when the change must be abandoned because the file holds something
// that could not be read and would otherwise be overwritten.
std::optional<IDSets> readForChange(const std::filesystem::path& file, std::string_view fileName)
    QM_REQUIRES(idSetLock) {
  std::optional<std::string> text;
  try {
    text = readFileIfExists(file);
  } catch (const std::exception& e) {
    logger().error("could not read " + std::string(fileName) + ", change abandoned: " + e.what());
    return std::nullopt;
  }
  if (!text) return IDSets{};
  if (auto sets = decode(*text)) return sets;
  auto aside = file;
  aside += ".corrupt";
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    logger().error("could not move the malformed " + std::string(fileName) + " aside, change abandoned");
    return std::nullopt;
  }
  logger().error("malformed " + std::string(fileName) + " moved aside to " + aside.filename().string());
  return IDSets{};
}

}  // namespace

std::optional<std::filesystem::path> IDSetFiles::fileURL(std::string_view fileName) {
  const auto shared = SharedEnvironment::sharedDataFolder();
  if (!shared || !isSafePathComponent(fileName)) return std::nullopt;
  return *shared / std::string(fileName);
}

IDSets IDSetFiles::read(std::string_view fileName) {
  const auto file = fileURL(fileName);
  if (!file) return {};
  try {
    const auto text = readFileIfExists(*file);
    if (!text) return {};
    return decode(*text).value_or(IDSets{});
  } catch (const std::exception&) {
    return {};
  }
}

std::set<std::string> IDSetFiles::idSet(const Uuid& account, std::string_view fileName) {
  auto sets = read(fileName);
  const auto it = sets.find(account.uuidString());
  return it == sets.end() ? std::set<std::string>{} : std::move(it->second);
}

bool IDSetFiles::write(const IDSets& sets, std::string_view fileName) {
  const auto file = fileURL(fileName);
  if (!file) return false;
  try {
    createDirectories(file->parent_path(), 0700);
  } catch (const std::exception&) {
    // The write below fails and says why.
  }
  Json document = Json::object();
  for (const auto& [account, ids] : sets) {
    if (ids.empty()) continue;
    Json array = Json::array();
    for (const auto& id : ids) array.push_back(id);
    document[account] = std::move(array);
  }
  try {
    writeFileAtomically(*file, dumpJson(document));
    return true;
  } catch (const std::exception& e) {
    logger().error("could not write " + std::string(fileName) + ": " + e.what());
    return false;
  }
}

void IDSetFiles::change(std::string_view fileName, const std::function<void(IDSets&)>& apply) {
  const auto file = fileURL(fileName);
  if (!file) return;
  MutexLock lock(idSetLock);
  auto sets = readForChange(*file, fileName);
  if (!sets) return;
  apply(*sets);
  write(*sets, fileName);
}

void IDSetFiles::addToIDSet(const std::vector<std::string>& ids, const Uuid& account, std::string_view fileName) {
  change(fileName, [&](IDSets& sets) {
    auto& set = sets[account.uuidString()];
    set.insert(ids.begin(), ids.end());
  });
}

void IDSetFiles::removeFromIDSet(const std::vector<std::string>& ids, const Uuid& account, std::string_view fileName) {
  change(fileName, [&](IDSets& sets) {
    const auto it = sets.find(account.uuidString());
    if (it == sets.end()) return;
    for (const auto& id : ids) it->second.erase(id);
  });
}

std::vector<std::string> IDSetFiles::takeIDSet(const Uuid& account, std::string_view fileName) {
  std::vector<std::string> taken;
  change(fileName, [&](IDSets& sets) {
    const auto it = sets.find(account.uuidString());
    if (it == sets.end()) return;
    taken.assign(it->second.begin(), it->second.end());
    sets.erase(it);
  });
  return taken;
}

}  // namespace qm
