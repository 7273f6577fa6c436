#!/usr/bin/env bash
# Runs scripts/check-layering.sh on throwaway trees, one per row below: each holds the service kinds and
# the service table as the real tree has them, two providers' headers, a front end's header, and the
# row's one file. A row expects the check to pass, or to fail naming that file.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
rows=0
# row <label> <pass|fail> <path> <content, lines separated by \n>
row() {
  local label=$1 expected=$2 path=$3 content=$4
  local tree="$work/$((++rows))"
  mkdir -p "$tree/scripts" "$tree/QuillmereKit/Model" "$tree/QuillmereKit/Providers/Dropbox" \
    "$tree/QuillmereKit/Providers/OneDrive" "$tree/QuillmereFS/Tree" "$tree/$(dirname "$path")"
  cp "$repo/scripts/check-layering.sh" "$tree/scripts/"
  cp "$repo/QuillmereKit/Model/ProviderKind.h" "$repo/QuillmereKit/Model/ServiceDescriptor.cpp" "$tree/QuillmereKit/Model/"
  echo '#pragma once' >"$tree/QuillmereKit/Providers/Dropbox/DropboxProvider.h"
  echo '#pragma once' >"$tree/QuillmereKit/Providers/OneDrive/OneDriveProvider.h"
  echo '#pragma once' >"$tree/QuillmereFS/Tree/Node.h"
  printf '%b\n' "$content" >"$tree/$path"
  git -C "$tree" init -q

  local output outcome=pass
  output=$(bash "$tree/scripts/check-layering.sh" 2>&1) || outcome=fail
  if [[ $outcome != "$expected" ]]; then
    printf 'FAIL %s: expected the check to %s, it did %s\n%s\n' "$label" "$expected" "$outcome" "$output"
    failures=$((failures + 1))
  elif [[ $expected == fail && $output != *"layering: $path:"* ]]; then
    printf 'FAIL %s: the check failed without naming %s\n%s\n' "$label" "$path" "$output"
    failures=$((failures + 1))
  fi
}

library=QuillmereKit/Library/AccountList.cpp
volume=QuillmereFS/Volume/VolumeLabels.cpp

# Includes of a provider outside the factory, however they are spelt.
row "quoted include" fail $library '#include "QuillmereKit/Providers/Dropbox/DropboxProvider.h"'
row "angle-bracket include" fail $library '#include <QuillmereKit/Providers/Dropbox/DropboxProvider.h>'
row "relative include" fail $library '#include "../Providers/Dropbox/DropboxProvider.h"'
row "relative include through ./" fail $library '#include "./../Providers/Dropbox/DropboxProvider.h"'
row "relative include into another provider" fail QuillmereKit/Providers/Dropbox/DropboxFiles.cpp \
  '#include "../OneDrive/OneDriveProvider.h"'
row "relative include from a test into a provider's test support" fail tests/QuillmereKit/Library/AccountListTest.cpp \
  '#include "../Providers/DropboxWorld.h"'
row "angle-bracket include of a front end from the platform" fail Platform/Timers.cpp '#include <QuillmereFS/Tree/Node.h>'

# Comparisons of a service kind outside the providers, the factory and the demo cloud's program.
row "qualified kind" fail $volume 'bool f(ProviderKind k) { return k == ProviderKind::dropbox; }'
row "kind in a case label" fail $volume 'switch (k) {\n  case qm::ProviderKind::oneDrive: break;\n}'
row "kind after using enum" fail $volume 'using enum ProviderKind;\nbool f(ProviderKind k) {\n  return k == dropbox;\n}'
row "case label after using enum" fail $volume 'using enum qm::ProviderKind;\nswitch (k) {\n  case oneDrive: break;\n}'
row "kind through an alias" fail $volume 'using K = ProviderKind;\nbool f(ProviderKind k) { return K::dropbox != k; }'
row "kind through a typedef" fail $volume 'typedef qm::ProviderKind Kind;\nbool f(Kind k) { return k == Kind::googleDrive; }'
row "kind's raw value" fail $volume 'bool f(ProviderKind k) { return rawValue(k) == "dropbox"; }'
row "kind's display name, in another case" fail $volume 'bool f(ProviderKind k) { return "google drive"sv != displayName(k); }'

# What the rule leaves alone.
row "clean code" pass $volume "$(cat <<'CLEAN'
#include <string>
#include "QuillmereKit/Model/ProviderKind.h"
// A comment may say k == ProviderKind::dropbox, and a message "k == ProviderKind::dropbox".
CloudItem item{.provider = ProviderKind::dropbox};
bool f(FileKind kind, std::string_view raw, int dropbox) { return rawValue(kind) == raw && dropbox == 2; }
bool g(std::string_view name) { return name == "folder"; }
CLEAN
)"
row "the factory makes providers by kind" pass QuillmereKit/Library/ProviderFactory.cpp \
  '#include <QuillmereKit/Providers/Dropbox/DropboxProvider.h>\nusing enum ProviderKind;\nswitch (k) {\n  case dropbox: break;\n}'
row "a provider includes its own headers beside it" pass QuillmereKit/Providers/Dropbox/DropboxFiles.cpp \
  '#include "DropboxProvider.h"\n#include "../Dropbox/DropboxProvider.h"\nauto k = ProviderKind::dropbox;\nbool b = k == ProviderKind::dropbox;'
row "fakes use the standard and third-party libraries" pass QuillmereDemoCloud/Fakes/FakeStore.cpp \
  '#include <string>\n#include <nlohmann/json.hpp>\n#include "Platform/Json.h"'
row "tests set up services by kind" pass tests/QuillmereFS/Volume/LabelsTest.cpp \
  'using enum ProviderKind;\nbool b = k == dropbox || rawValue(k) == "dropbox";'

if ((failures > 0)); then
  echo "check-layering: $failures of $rows rows failed"
  exit 1
fi
echo "check-layering: all $rows rows as expected"
