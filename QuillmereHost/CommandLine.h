#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereKit/Auth/OAuthFlow.h"
#include "QuillmereKit/Library/AccountConnector.h"

namespace qm {

// The `quillmere` command: the least of the host application's role that lets a person use the
// volume. It connects accounts through the browser sign-in and stores them where the volume reads
// them, lists and removes them, and shows, cancels and retries the volume's uploads.
//
//   quillmere account add google|dropbox|onedrive   (the command names of the service table)
//   quillmere account list
//   quillmere account remove <e-mail, name or id>
//   quillmere uploads [retry | cancel <id>]
class CommandLine {
 public:
  using SignIn = std::function<AccountConnector::Result(ProviderKind, const OAuthFlow::OpenURL&)>;

  struct Context {
    std::ostream& out;
    std::ostream& err;
    // The bundle info file named in configuration errors ("quillmere.info.json").
    std::string infoFileName;
    // The browser sign-in; AccountConnector's when empty.
    SignIn signIn;
    // How the sign-in page is opened; BrowserCommand::open on `out` when empty.
    OAuthFlow::OpenURL openURL;
  };

  static constexpr int kSuccess = 0;
  static constexpr int kFailure = 1;
  static constexpr int kUsage = 2;

  // Runs one command (`arguments` without the program name); returns the exit status. Errors are
  // written to `err` as "quillmere: <message>".
  static int run(const std::vector<std::string>& arguments, const Context& context);

  // A service by its command name ("google", "dropbox", "onedrive") or stored name, in any letter case.
  static std::optional<ProviderKind> providerNamed(std::string_view name);
  // The bundle info key that holds the service's client id.
  static std::string_view clientIDKey(ProviderKind provider);
  // The usage text.
  static std::string usage();
};

}  // namespace qm
