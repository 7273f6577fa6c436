/*
 * Turns the arguments of a mount command into a MountArguments, reading them once from left to
 * right, and builds the help text. parse() hands the -o lists to addOptions(), which keeps the
 * case= choice for the program itself and collects the other accepted options for the kernel
 * mount. Whatever cannot be understood ends the parse with a UsageError.
 */
#include "Platform/FileSystem/MountArguments.h"

#include <sstream>

#include "Platform/FileSystem/FuseAdapter.h"

namespace fsk {

namespace {

// Lists from several -o arguments add up, and the last case= wins. "ro,case=sensitive,,noatime"
// sets caseSensitive and appends ro and noatime, the empty piece being skipped; an empty list, or
// one of commas alone, throws.
void addOptions(MountArguments& result, const std::string& list) {
  std::stringstream stream(list);
  std::string option;
  bool any = false;
  while (std::getline(stream, option, ',')) {
    if (option.empty()) continue;
    any = true;
    if (option == "case=sensitive") {
      result.caseSensitive = true;
    } else if (option == "case=insensitive") {
      result.caseSensitive = false;
    } else if (option.starts_with("case=")) {
      throw UsageError("unknown value in " + option + " (use case=sensitive or case=insensitive)");
    } else if (opensToOtherUsers(option)) {
      throw UsageError("the option " + option + " is not supported: it would open every cloud file to other users");
    } else {
      result.mountOptions.push_back(option);
    }
  }
  if (!any) throw UsageError("-o needs a list of options");
}

}  // namespace

MountArguments MountArguments::parse(const std::vector<std::string>& arguments) {
  MountArguments result;
  bool probe = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Returns without looking further, so `-f --help --bogus` shows the help, while `--bogus
    // --help` throws at its first argument.
    if (argument == "--help" || argument == "-h") {
      result.action = Action::help;
      return result;
    }
    if (argument == "--version" || argument == "-V") {
      result.action = Action::version;
      return result;
    }
    if (argument == "--probe") {
      // Only noted here, because the arguments after it still count: `--probe --bogus` throws and
      // `--probe --help` shows the help.
      probe = true;
    } else if (argument == "-f") {
      result.foreground = true;
    } else if (argument == "-d") {
      result.debug = true;
      result.foreground = true;
    } else if (argument == "-o") {
      // The next argument is taken as the list whatever it looks like, so `-o -f` passes "-f" to
      // addOptions() and does not set foreground.
      if (i + 1 == arguments.size()) throw UsageError("-o needs a list of options");
      addOptions(result, arguments[++i]);
    } else if (argument.starts_with("-o")) {
      // The joined form: "-oro" gives the list "ro". A bare "-o" was caught by the branch above.
      addOptions(result, argument.substr(2));
    } else if (argument.starts_with("-") && argument.size() > 1) {
      // A lone "-" does not come here; it is taken as the mount point below.
      throw UsageError("unknown option " + argument);
    } else if (result.mountPoint.empty()) {
      result.mountPoint = argument;
    } else {
      throw UsageError("more than one mount point given");
    }
  }
  // Decided before the mount point is required, since a probe works without one; one that was
  // given stays in the result.
  if (probe) {
    result.action = Action::probe;
    return result;
  }
  if (result.mountPoint.empty()) throw UsageError("no mount point given");
  return result;
}

std::string MountArguments::usage(std::string_view program) {
  std::string p(program);
  return "usage: " + p + " [-f] [-d] [-o OPTIONS] MOUNTPOINT\n"
         "       " + p + " --probe | --help | --version\n"
         "\n"
         "Mounts the connected cloud accounts on MOUNTPOINT, an empty folder, one folder per account.\n"
         "Unmount with: fusermount3 -u MOUNTPOINT (pending uploads are delivered before the program ends).\n"
         "\n"
         "  -f              stay in the foreground (logs go to standard error)\n"
         "  -d              debug: log every file-system request; implies -f\n"
         "  -o OPTIONS      comma-separated mount options:\n"
         "                    case=sensitive    names match only with the same case\n"
         "                    case=insensitive  a name also finds a listed name that differs only in case\n"
         "                                      (default)\n"
         "                    ro, noatime, ...  passed to the kernel mount (allow_other is refused)\n"
         "  --probe         print what the file system reports about itself and exit\n"
         "  --help          print this help and exit\n"
         "  --version       print the version and exit\n";
}

}  // namespace fsk
