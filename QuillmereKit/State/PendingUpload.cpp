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
  static constexpr std::array<std::string_view, 3> kCases = {"newFile", "replace", "deletion"};
  const auto name = caseName(r, kCases);
  const auto data = payload(r, name);
  using Target = PendingUpload::Target;
  if (name == "replace") return Target::replace(data.required<CloudItem>("_0"));
  if (name == "deletion")
    return Target::deletion(data.optional<CloudItem>("parent"), data.required<NewFileClaim>("claim"));
  auto parent = data.optional<CloudItem>("parent");
  auto remoteID = data.optional<std::string>("remoteID");
  if (data.optional<bool>("claims").value_or(false)) {
    return Target::newFile(std::move(parent), std::move(remoteID), data.optional<NewFileClaim>("claim"));
  }
  // An older version's: the digests of every attempt, kept before each was sent, at the record's name
  // (filled in by the record's decoder).
  auto hashes = data.optional<std::vector<ContentHash>>("attemptHashes");
  if (!hashes || hashes->empty()) return Target::legacyNewFile(std::move(parent), std::move(remoteID));
  return Target::newFile(std::move(parent), std::move(remoteID),
                         NewFileClaim{.name = {}, .remoteID = std::nullopt, .hashes = std::move(*hashes)});
}

Json JsonCoder<PendingUpload::Target>::encode(const PendingUpload::Target& v, DateCoding dates) {
  using Kind = PendingUpload::Target::Kind;
  JsonWriter data(dates);
  switch (v.kind()) {
    case Kind::newFile:
      data.set("parent", v.parent()).set("remoteID", v.remoteID()).set("claim", v.claim());
      if (v.keepsClaims()) data.set("claims", true);
      return object("newFile", data.take());
    case Kind::deletion:
      data.set("parent", v.parent()).set("claim", v.claim());
      return object("deletion", data.take());
    case Kind::replace:
      break;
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
  if (const auto& claim = out.target.claim(); claim && claim->name.empty()) {
    NewFileClaim named = *claim;
    named.name = out.name;
    out.target = PendingUpload::Target::newFile(out.target.parent(), out.target.remoteID(), std::move(named));
  }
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
