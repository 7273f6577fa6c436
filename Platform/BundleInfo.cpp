#include "Platform/BundleInfo.h"

#include "Platform/FileIO.h"
#include "Platform/Mutex.h"

namespace qm {
namespace {

// The main dictionary, once read or put in place by a test.
struct MainInfo {
  Mutex mutex;
  std::optional<Json> value QM_GUARDED_BY(mutex);
};

MainInfo& mainInfo() {
  static MainInfo info;
  return info;
}

std::filesystem::path defaultInfoFile() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / (exe.filename().string() + ".info.json");
}

}  // namespace

Json BundleInfo::load(const std::filesystem::path& file) {
  try {
    const auto text = readFileIfExists(file);
    if (!text) return Json::object();
    Json value = parseJson(*text);
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json BundleInfo::main() {
  auto& info = mainInfo();
  MutexLock lock(info.mutex);
  // The installed file does not change while the program runs, so it is read once.
  if (!info.value) info.value = load(defaultInfoFile());
  return *info.value;
}

void BundleInfo::setMain(Json dictionary) {
  auto& info = mainInfo();
  MutexLock lock(info.mutex);
  info.value = std::move(dictionary);
}

void BundleInfo::reset() {
  auto& info = mainInfo();
  MutexLock lock(info.mutex);
  info.value.reset();
}

std::optional<std::string> BundleInfo::string(const std::string& key) {
  const Json info = main();
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qm
