#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Date.h"
#include "Platform/Json.h"

namespace qm {

// The small file store of shared state: the shared data folder, whole JSON files in it, and the
// per-user cache folder. JSON files are pretty-printed with sorted keys and ISO-8601 dates in whole
// seconds (a date with a fraction does not read back). Nothing here throws: a missing or unreadable
// file reads as nothing, and a failed save is logged and leaves the file as it was.
class LocalStore {
 public:
  // The app group's "Library/Application Support/Quillmere" when there is a group container (files
  // of the user's own folder are copied in the first time), else "Quillmere" in the user's data
  // folder. Decided once per process and created then.
  static std::filesystem::path directory();
  // "Quillmere" in the user's cache folder, created at every call.
  static std::filesystem::path cacheDirectory();
  // The file `fileName` in directory().
  static std::filesystem::path url(const std::string& fileName);

  template <class T>
  static std::optional<T> load(const std::string& fileName) {
    const auto document = loadDocument(fileName);
    if (!document) return std::nullopt;
    try {
      return decodeJson<T>(*document, kDates);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Replaces the file atomically; a failure writes "Quillmere: failed to save <name>: <error>".
  template <class T>
  static void save(const T& value, const std::string& fileName) {
    Json document;
    try {
      document = encodeJson(value, kDates);
    } catch (const std::exception& e) {
      logFailedSave(fileName, e);
      return;
    }
    saveDocument(document, fileName);
  }

  // The file's content modification date; nothing when it does not exist.
  static std::optional<Date> modificationDate(const std::string& fileName);

  // Copies every "*.json" file of the user's own store folder into `groupDirectory` unless a file of
  // that name is there already. Never overwrites, never removes the originals.
  static void migrateLegacyFiles(const std::filesystem::path& groupDirectory);

  // Forgets the folder decided for this process (tests switch environments).
  static void resetForTesting();

 private:
  static constexpr DateCoding kDates = DateCoding::iso8601WholeSecondsStrict;

  static std::optional<Json> loadDocument(const std::string& fileName);
  static void saveDocument(const Json& document, const std::string& fileName);
  static void logFailedSave(const std::string& fileName, const std::exception& error);
};

}  // namespace qm
