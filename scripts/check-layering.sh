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
# And fails when code outside the providers, the provider factory and the demo cloud's program (which
# pairs each service with its fake) compares a service kind (ProviderKind::<name>): the rest asks the
# service table (ServiceDescriptor) or the provider. Tests and benchmarks set up services by kind and
# are not checked for this.
# Looks at every C++ source and header git knows of or would add (build folders are ignored).
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { git ls-files -z --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cpp' '*.cc'; }

status=0
sources |
  xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null |
  awk '
    function violation(why) {
      printf "layering: %s:%s includes \"%s\": %s\n", file, lineNumber, target, why
      count++
    }
    {
      # grep -Hn: file:line:text
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      lineNumber = rest; sub(/:.*/, "", lineNumber)
      target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)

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
  ' >&2 || status=1

comparisons=$(sources |
  grep -zvE '^(tests|bench)/|^QuillmereKit/Providers/|^QuillmereKit/Library/ProviderFactory\.cpp$|^QuillmereDemoCloud/main\.cpp$' |
  xargs -0 -r grep -HnE '(==|!=)[[:space:]]*(qm::)?ProviderKind::|ProviderKind::[[:alnum:]_]+[[:space:]]*(==|!=)|case[[:space:]]+(qm::)?ProviderKind::' /dev/null ||
  true)
if [[ -n $comparisons ]]; then
  sed 's/^/layering: /; s/$/  <- asks which service it is: ask the service table or the provider/' <<<"$comparisons" >&2
  status=1
fi
exit "$status"
