#include "QuillmereHost/CommandLine.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "Platform/TextCase.h"
#include "QuillmereHost/BrowserCommand.h"
#include "QuillmereHost/HostAccounts.h"
#include "QuillmereHost/HostError.h"
#include "QuillmereHost/HostUploads.h"
#include "QuillmereKit/Auth/OAuthClientRegistry.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"
#include "QuillmereKit/State/UploadQueue.h"

namespace qm {
namespace {

class UsageError : public HostError {
 public:
  using HostError::HostError;
};

// "google|dropbox|onedrive"
std::string serviceChoices() { return ServiceDescriptor::commandNameChoices("|", "|"); }

HostError notConfigured(ProviderKind provider, const std::string& infoFileName) {
  return HostError(std::string(displayName(provider)) + " is not set up: set " +
                   std::string(CommandLine::clientIDKey(provider)) + " in " + infoFileName);
}

void addAccount(const std::vector<std::string>& arguments, const CommandLine::Context& context) {
  if (arguments.size() != 3) throw UsageError("name one service: quillmere account add " + serviceChoices());
  const auto provider = CommandLine::providerNamed(arguments[2]);
  if (!provider) {
    throw UsageError("unknown service \"" + arguments[2] +
                     "\": use " + ServiceDescriptor::commandNameChoices(", ", " or "));
  }
  if (!OAuthClientRegistry::isConfigured(*provider)) throw notConfigured(*provider, context.infoFileName);

  const OAuthFlow::OpenURL openURL =
      context.openURL ? context.openURL : [&out = context.out](const std::string& url) { BrowserCommand::open(url, out); };
  AccountConnector::Result result;
  try {
    result = context.signIn ? context.signIn(*provider, openURL) : AccountConnector::signIn(*provider, openURL);
  } catch (const CloudError& error) {
    if (error.kind() == CloudError::Case::notConfigured) throw notConfigured(*provider, context.infoFileName);
    if (error.kind() == CloudError::Case::authorizationCancelled) {
      throw HostError("the sign-in was cancelled; no account was added");
    }
    throw HostError("could not connect the " + std::string(displayName(*provider)) +
                    " account: " + error.errorDescription() + " No account was added.");
  } catch (const std::exception&) {
    throw HostError("could not connect the " + std::string(displayName(*provider)) +
                    " account: " + userMessage(std::current_exception()) + " No account was added.");
  }

  const auto stored = HostAccounts::store(*provider, result);
  context.out << (stored.reconnected ? "Reconnected " : "Connected ") << displayName(*provider) << " account "
              << stored.account.label() << " (" << stored.account.id.uuidString() << ").\n";
}

void listAccounts(const CommandLine::Context& context) {
  const auto accounts = HostAccounts::load();
  if (accounts.empty()) {
    context.out << "No accounts are connected. Add one with: quillmere account add " << serviceChoices() << '\n';
    return;
  }
  for (const auto& account : accounts) {
    context.out << account.id.uuidString() << "  " << displayName(account.provider) << "  " << account.label()
                << '\n';
  }
}

void removeAccount(const std::vector<std::string>& arguments, const CommandLine::Context& context) {
  if (arguments.size() != 3) throw UsageError("name one account: quillmere account remove <e-mail, name or id>");
  const auto removed = HostAccounts::remove(arguments[2]);
  context.out << "Removed " << displayName(removed.provider) << " account " << removed.label() << " ("
              << removed.id.uuidString() << ").\n";
}

void uploads(const std::vector<std::string>& arguments, const CommandLine::Context& context) {
  if (arguments.size() == 1) {
    const auto records = UploadQueue::all();
    const auto unreadable = UploadQueue::unreadable();
    if (records.empty() && unreadable.empty()) {
      context.out << "No uploads are waiting.\n";
      return;
    }
    if (!records.empty()) {
      for (const auto& line : HostUploads::describe(records, HostAccounts::load())) context.out << line << '\n';
    }
    for (const auto& line : HostUploads::describeUnreadable(unreadable)) context.out << line << '\n';
    return;
  }
  if (arguments[1] == "retry" && arguments.size() == 2) {
    HostUploads::retryFailed();
    context.out << "Asked the volume to retry every failed upload now.\n";
    return;
  }
  if (arguments[1] == "cancel" && arguments.size() == 3) {
    context.out << HostUploads::describeCancelled(HostUploads::cancel(arguments[2])) << '\n';
    return;
  }
  throw UsageError("use: quillmere uploads [retry | cancel <id>]");
}

void dispatch(const std::vector<std::string>& arguments, const CommandLine::Context& context) {
  if (arguments.empty()) throw UsageError("name a command");
  const std::string& command = arguments[0];
  if (command == "account" && arguments.size() >= 2) {
    if (arguments[1] == "add") return addAccount(arguments, context);
    if (arguments[1] == "list" && arguments.size() == 2) return listAccounts(context);
    if (arguments[1] == "remove") return removeAccount(arguments, context);
  }
  if (command == "uploads") return uploads(arguments, context);
  throw UsageError("unknown command: " + command + (arguments.size() > 1 ? " " + arguments[1] : ""));
}

}  // namespace

std::optional<ProviderKind> CommandLine::providerNamed(std::string_view name) { return ServiceDescriptor::named(name); }

std::string_view CommandLine::clientIDKey(ProviderKind provider) { return ServiceDescriptor::of(provider).clientIDKey; }

std::string CommandLine::usage() {
  const std::pair<std::string, std::string_view> commands[] = {
      {"quillmere account add " + serviceChoices(), "sign in with the browser and connect the account"},
      {"quillmere account list", "the connected accounts"},
      {"quillmere account remove <e-mail, name or id>", "disconnect an account and forget its sign-in"},
      {"quillmere uploads", "the volume's uploads, with any failure"},
      {"quillmere uploads retry", "retry every failed upload now"},
      {"quillmere uploads cancel <id>", "drop an upload and its staged data"},
  };
  std::size_t width = 0;
  for (const auto& [command, description] : commands) width = std::max(width, command.size());
  std::string text = "usage:\n";
  for (const auto& [command, description] : commands) {
    text += "  " + command + std::string(width - command.size() + 3, ' ') + std::string(description) + '\n';
  }
  return text;
}

int CommandLine::run(const std::vector<std::string>& arguments, const Context& context) {
  if (arguments.size() == 1 && (arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h")) {
    context.out << usage();
    return kSuccess;
  }
  try {
    dispatch(arguments, context);
    return kSuccess;
  } catch (const UsageError& error) {
    context.err << "quillmere: " << error.what() << "\n\n" << usage();
    return kUsage;
  } catch (const std::exception& error) {
    context.err << "quillmere: " << error.what() << '\n';
    return kFailure;
  }
}

}  // namespace qm
