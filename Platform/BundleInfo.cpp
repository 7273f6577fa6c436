#include "Platform/BundleInfo.h"

#include <mutex>

#include "Platform/FileIO.h"

namespace qm {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::optional<Json>& injected() {
  static std::optional<Json> value;
  return value;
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
  std::lock_guard lock(mutex());
  // The installed file does not change while the program runs, so it is read once.
  if (!injected()) injected() = load(defaultInfoFile());
  return *injected();
}

void BundleInfo::setMain(Json dictionary) {
  std::lock_guard lock(mutex());
  injected() = std::move(dictionary);
}

void BundleInfo::reset() {
  std::lock_guard lock(mutex());
  injected().reset();
}

std::optional<std::string> BundleInfo::string(const std::string& key) {
  const Json info = main();
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace qm
