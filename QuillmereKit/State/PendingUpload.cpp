#include "QuillmereKit/State/PendingUpload.h"

#include <array>
#include <string_view>

namespace qm {
namespace {

constexpr std::string_view kOneKey = "Invalid number of keys found, expected one.";

// The one member of an enumeration's object that names a case; members with other names do not count.
template <size_t N>
std::string_view caseName(const JsonReader& r, const std::array<std::string_view, N>& cases) {
  if (!r.value().is_object()) r.fail("an object");
  std::string_view found;
  int count = 0;
  for (const auto name : cases) {
    if (r.value().contains(name)) {
      found = name;
      ++count;
    }
  }
  if (count != 1) throw DecodingError(r.path(), std::string(kOneKey));
  return found;
}

// The case's payload object.
JsonReader payload(const JsonReader& r, std::string_view name) {
  auto member = r.member(name);
  if (!member.value().is_object()) member.fail("an object");
  return member;
}

Json object(std::string_view name, Json payload) {
  Json out = Json::object();
  out[std::string(name)] = std::move(payload);
  return out;
}

}  // namespace

PendingUpload::Target JsonCoder<PendingUpload::Target>::decode(const JsonReader& r) {
  static constexpr std::array<std::string_view, 2> kCases = {"newFile", "replace"};
  const auto name = caseName(r, kCases);
  const auto data = payload(r, name);
  if (name == "newFile") {
    return PendingUpload::Target::newFile(
        data.optional<CloudItem>("parent"), data.optional<std::string>("remoteID"),
        data.optional<std::vector<ContentHash>>("attemptHashes").value_or(std::vector<ContentHash>{}));
  }
  return PendingUpload::Target::replace(data.required<CloudItem>("_0"));
}

Json JsonCoder<PendingUpload::Target>::encode(const PendingUpload::Target& v, DateCoding dates) {
  JsonWriter data(dates);
  if (v.kind() == PendingUpload::Target::Kind::newFile) {
    data.set("parent", v.parent());
    data.set("remoteID", v.remoteID());
    if (!v.attemptHashes().empty()) data.set("attemptHashes", v.attemptHashes());
    return object("newFile", data.take());
  }
  data.set("_0", v.replaced());
  return object("replace", data.take());
}

PendingUpload::State JsonCoder<PendingUpload::State>::decode(const JsonReader& r) {
  static constexpr std::array<std::string_view, 4> kCases = {"writing", "waiting", "uploading", "failed"};
  const auto name = caseName(r, kCases);
  const auto data = payload(r, name);
  if (name == "writing") return PendingUpload::State::writing();
  if (name == "waiting") return PendingUpload::State::waiting();
  if (name == "uploading") return PendingUpload::State::uploading();
  return PendingUpload::State::failed(data.required<std::string>("_0"));
}

Json JsonCoder<PendingUpload::State>::encode(const PendingUpload::State& v, DateCoding) {
  using Kind = PendingUpload::State::Kind;
  switch (v.kind()) {
    case Kind::writing: return object("writing", Json::object());
    case Kind::waiting: return object("waiting", Json::object());
    case Kind::uploading: return object("uploading", Json::object());
    case Kind::failed: return object("failed", Json{{"_0", v.message()}});
  }
  return object("writing", Json::object());
}

PendingUpload JsonCoder<PendingUpload>::decode(const JsonReader& r) {
  PendingUpload out;
  out.id = r.required<Uuid>("id");
  out.accountID = r.required<Uuid>("accountID");
  out.name = r.required<std::string>("name");
  out.target = r.required<PendingUpload::Target>("target");
  out.size = r.required<std::int64_t>("size");
  out.state = r.required<PendingUpload::State>("state");
  out.updatedAt = r.required<Date>("updatedAt");
  return out;
}

Json JsonCoder<PendingUpload>::encode(const PendingUpload& v, DateCoding dates) {
  JsonWriter w(dates);
  w.set("id", v.id)
      .set("accountID", v.accountID)
      .set("name", v.name)
      .set("target", v.target)
      .set("size", v.size)
      .set("state", v.state)
      .set("updatedAt", v.updatedAt);
  return w.take();
}

}  // namespace qm
