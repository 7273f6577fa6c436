#!/usr/bin/env bash
# Fails when an #include runs against the layering:
#   - nothing in Platform/ includes QuillmereKit/ or a front end;
#   - a provider (QuillmereKit/Providers/<name>/) never includes another provider;
#   - QuillmereKit/ never includes a front end;
#   - the volume's folders stack Tree/ (the namespace) under WriteBack/ under Volume/: Tree/ includes
#     neither of the others, WriteBack/ never includes Volume/ (a node holds its staging file through a
#     forward declaration);
#   - front-end code (QuillmereFS/, QuillmereFileProvider/, QuillmereHost/) is included only by the
#     front ends, their tests (tests/<front end>/), the programs built on them (QuillmereFP/) and
#     bench/;
#   - a provider (QuillmereKit/Providers/<name>/, with its tests' support in tests/QuillmereKit/Providers/)
#     is included only by the providers, the provider factory (QuillmereKit/Library/ProviderFactory.cpp),
#     the providers' own tests, the provider contract suite, which builds each provider with test
#     settings, and the factory's test: everything else holds a provider as a CloudProvider;
#   - the demo cloud's fake services (QuillmereDemoCloud/) use the platform layer only, the demo
#     cloud's program (QuillmereDemoCloud/main.cpp) the fakes and the service table (QuillmereKit/Model/)
#     only, and no product code (Platform/, QuillmereKit/, the front ends) includes them.
# Includes in angle brackets count as much as quoted ones, and a quoted include is taken where the
# compiler finds it first: beside the including file ("../Providers/..." from QuillmereKit/Library/ is
# QuillmereKit/Providers/...), else from the top of the tree. Headers from outside the tree (the
# standard library, the system's, third-party ones) are not checked.
# And fails when code outside the providers, the provider factory and the demo cloud's program (which
# pairs each service with its fake) compares a service kind: with == or != or in a case label, against
# one of ProviderKind's values however it is spelt there (ProviderKind::dropbox, qm::ProviderKind::dropbox,
# K::dropbox after `using K = ProviderKind;`, dropbox after `using enum ProviderKind;`), or by the
# service's text (rawValue(kind) == "dropbox": a string literal that is one of the service table's names
# for a service, in any letter case). The rest asks the service table (ServiceDescriptor) or the
# provider. The kinds come from ProviderKind.h and the names from the table, so a new service needs
# nothing here. Tests and benchmarks set up services by kind and are not checked for this.
# Looks at every C++ source and header git knows of or would add (build folders are ignored).
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { git ls-files -z --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cpp' '*.cc'; }

status=0
# The first input is the list of sources (to find what a quoted include names beside its file), the
# second the include lines, as grep -Hn prints them (file:line:text).
awk '
    function violation(why) {
      if (target == written) printf "layering: %s:%s includes \"%s\": %s\n", file, lineNumber, written, why
      else printf "layering: %s:%s includes \"%s\" (%s): %s\n", file, lineNumber, written, target, why
      count++
    }
    # The path without its "." and ".." steps (a ".." that would leave the tree stays).
    function normalized(path,   parts, n, i, kept, step, out) {
      n = split(path, parts, "/")
      kept = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == ".." && kept > 0 && step[kept] != "..") { kept--; continue }
        step[++kept] = parts[i]
      }
      out = ""
      for (i = 1; i <= kept; i++) out = out (i > 1 ? "/" : "") step[i]
      return out
    }
    FILENAME == ARGV[1] {
      known[$0] = 1
      if (split($0, steps, "/") > 1) topFolder[steps[1]] = 1
      next
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      lineNumber = rest; sub(/:.*/, "", lineNumber)
      text = substr(rest, length(lineNumber) + 2)
      written = text; sub(/^[^"<]*["<]/, "", written); sub(/[">].*/, "", written)

      target = written
      if (text ~ /include[ \t]*"/) {
        folder = file; if (!sub(/\/[^\/]*$/, "", folder)) folder = ""
        beside = normalized(folder "/" written)
        if (written ~ /^\.\.?\// || (beside in known)) target = beside
      }
      # The standard library, the system and third-party libraries are not layers of ours.
      split(target, steps, "/")
      if (!(steps[1] in topFolder)) next

      frontEndTarget = (target ~ /^(QuillmereFS|QuillmereFileProvider|QuillmereHost)\//)
      if (file ~ /^Platform\// && (target ~ /^QuillmereKit\// || frontEndTarget)) {
        violation("the platform layer depends on nothing above it")
      }
      if (file ~ /^QuillmereKit\// && frontEndTarget) {
        violation("QuillmereKit never depends on a front end")
      }
      if (file ~ /^QuillmereFS\/Tree\// && target ~ /^QuillmereFS\/(WriteBack|Volume)\//) {
        violation("the namespace depends on neither the write-back nor the volume")
      }
      if (file ~ /^QuillmereFS\/WriteBack\// && target ~ /^QuillmereFS\/Volume\//) {
        violation("the write-back never depends on the volume")
      }
      if (file ~ /^QuillmereKit\/Providers\/[^\/]+\// && target ~ /^QuillmereKit\/Providers\/[^\/]+\//) {
        split(file, from, "/"); split(target, to, "/")
        if (from[3] != to[3]) violation("providers never depend on each other")
      }
      if (frontEndTarget &&
          file !~ /^(QuillmereFS|QuillmereFileProvider|QuillmereHost|QuillmereFP|tests\/QuillmereFS|tests\/QuillmereFileProvider|tests\/QuillmereHost|bench)\//) {
        violation("front-end code is used only by the front ends, their tests, their programs and the benchmarks")
      }
      if (target ~ /^(tests\/)?QuillmereKit\/Providers\// &&
          file !~ /^(tests\/)?QuillmereKit\/Providers\// &&
          file !~ /^(QuillmereKit\/Library\/ProviderFactory\.cpp|tests\/QuillmereKit\/Library\/(ProviderContractTest|ProviderFactoryTest)\.cpp)$/) {
        violation("a provider is made only by the provider factory and used through CloudProvider")
      }
      if (file ~ /^QuillmereDemoCloud\// && file != "QuillmereDemoCloud/main.cpp" &&
          target !~ /^(Platform|QuillmereDemoCloud)\//) {
        violation("the fake services depend on the platform layer only")
      }
      if (file == "QuillmereDemoCloud/main.cpp" && target !~ /^(Platform|QuillmereDemoCloud|QuillmereKit\/Model)\//) {
        violation("the demo cloud depends on its fakes, the platform layer and the service table only")
      }
      if (file ~ /^(Platform|QuillmereKit|QuillmereFS|QuillmereFileProvider|QuillmereHost|QuillmereFP)\// &&
          target ~ /^QuillmereDemoCloud\//) {
        violation("the product never depends on the fake services")
      }
    }
    END {
      if (count > 0) {
        printf "layering: %d include(s) against the layering\n", count
        exit 1
      }
    }
  ' <(sources | tr '\0' '\n') \
  <(sources | xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' /dev/null) >&2 || status=1

# The kinds ("googleDrive|dropbox|oneDrive") and the texts that name a service: each entry's rawValue,
# displayName and command names.
kindHeader=QuillmereKit/Model/ProviderKind.h
table=QuillmereKit/Model/ServiceDescriptor.cpp
kinds=$(tr '\n' ' ' <"$kindHeader" | sed -n 's/.*enum class ProviderKind[^{]*{\([^}]*\)}.*/\1/p' |
  sed 's/=[^,]*//g; s/[[:space:]]//g; s/,$//; s/,/|/g')
names=$(grep -E '\.(rawValue|displayName)[[:space:]]*=|kCommandNames[^=]*=' "$table" | grep -oE '"[^"]*"' | tr -d '"' |
  paste -sd '|' -)
if [[ -z $kinds || -z $names ]]; then
  echo "layering: found no service kinds in $kindHeader or no service names in $table" >&2
  exit 1
fi

sources |
  grep -zvE '^(tests|bench)/|^QuillmereKit/Providers/|^QuillmereKit/Library/ProviderFactory\.cpp$|^QuillmereDemoCloud/main\.cpp$' |
  xargs -0 -r awk -v kinds="$kinds" -v names="$names" -v apostrophe="'" '
    function offence() {
      printf "layering: %s:%d: %s  <- asks which service it is: ask the service table or the provider\n",
        FILENAME, FNR, $0
      count++
    }
    # The line up to a // comment that is not inside a literal.
    function code(line,   i, c, quote) {
      quote = ""
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (quote != "") {
          if (c == "\\") i++
          else if (c == quote) quote = ""
        } else if (c == "\"" || c == apostrophe) {
          quote = c
        } else if (substr(line, i, 2) == "//") {
          return substr(line, 1, i - 1)
        }
      }
      return line
    }
    function alternatives(set,   name, out) {
      out = ""
      for (name in set) out = out (out == "" ? "" : "|") name
      return out
    }
    # Whether a string literal next to == or != is a service name.
    function comparesName(line,   rest, literal) {
      rest = line
      while (match(rest, /(==|!=)[ \t]*"[^"]*"|"[^"]*"[a-z]*[ \t]*(==|!=)/)) {
        literal = substr(rest, RSTART, RLENGTH)
        sub(/^[^"]*"/, "", literal); sub(/".*/, "", literal)
        if (tolower(literal) in serviceName) return 1
        rest = substr(rest, RSTART + 1)
      }
      return 0
    }
    BEGIN {
      n = split(names, list, "|")
      for (i = 1; i <= n; i++) serviceName[tolower(list[i])] = 1
      qualifier = "(::)?(qm::)?"
    }
    FNR == 1 {
      # What a file declares reaches its own lines only.
      split("", spelling); spelling["ProviderKind"] = 1
      split("", bare)
    }
    {
      line = code($0)
      # The names the kinds go by in this file from here on.
      if (line ~ ("using[ \t]+enum[ \t]+" qualifier "ProviderKind[ \t]*;")) {
        n = split(kinds, list, "|")
        for (i = 1; i <= n; i++) bare[list[i]] = 1
      }
      if (match(line, "using[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*" qualifier "ProviderKind[ \t]*;")) {
        alias = substr(line, RSTART, RLENGTH)
        sub(/^using[ \t]+/, "", alias); sub(/[ \t]*=.*/, "", alias)
        spelling[alias] = 1
      }
      if (match(line, "typedef[ \t]+" qualifier "ProviderKind[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*;")) {
        alias = substr(line, RSTART, RLENGTH)
        sub(/[ \t]*;$/, "", alias); sub(/.*[ \t]/, "", alias)
        spelling[alias] = 1
      }
      if (match(line, "using[ \t]+" qualifier "ProviderKind::(" kinds ")[ \t]*;")) {
        enumerator = substr(line, RSTART, RLENGTH)
        sub(/[ \t]*;$/, "", enumerator); sub(/.*::/, "", enumerator)
        bare[enumerator] = 1
      }

      # A kind written before its operator needs a boundary on its left, so that K::dropbox is not
      # found inside XK::dropbox.
      ref = qualifier "(" alternatives(spelling) ")::(" kinds ")([^A-Za-z0-9_]|$)"
      if (line ~ ("(==|!=)[ \t]*" ref) || line ~ ("(^|[^A-Za-z0-9_])" ref "[ \t]*(==|!=)") ||
          line ~ ("case[ \t]+" ref)) {
        offence(); next
      }
      unqualified = alternatives(bare)
      if (unqualified != "") {
        # Not a member (x.dropbox, x->dropbox), a scope (dropbox::) or a call (dropbox()).
        ref = "(" unqualified ")([^A-Za-z0-9_(:]|$)"
        if (line ~ ("(==|!=)[ \t]*" ref) || line ~ ("(^|[^A-Za-z0-9_.>:])" ref "[ \t]*(==|!=)") ||
            line ~ ("case[ \t]+(" unqualified ")[ \t]*:([^:]|$)")) {
          offence(); next
        }
      }
      if (comparesName(line)) offence()
    }
    END { exit (count > 0) }
  ' >&2 || status=1
exit "$status"
