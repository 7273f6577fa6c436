// quillmere-fp: the replicated-item front end driven by hand, through the host that plays the system,
// against the accounts of this user (or the local demo cloud the bundle info points at).
//
//   quillmere-fp ls [container]                  list a container (default: the root), page by page;
//                                                names are escaped as `ls -b` does
//   quillmere-fp get <identifier> <file>         download a file's contents
//   quillmere-fp put <parent> <file> [name]      upload a file into a folder
//   quillmere-fp mkdir <parent> <name>           create a folder
//   quillmere-fp mv <identifier> <parent> [name] move and/or rename an item
//   quillmere-fp rm [-r] <identifier>            delete an item (-r: with everything in it)
//   quillmere-fp changes <anchor file>           report changes since the anchor kept in the file
//                                                (the working set is listed first when it has none,
//                                                and again, with a notice, when the anchor expired)

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/FileProvider/Manager.h"
#include "Platform/FileProvider/SystemHost.h"
#include "QuillmereFP/ListingName.h"
#include "QuillmereFileProvider/FileProviderExtension.h"
#include "QuillmereFileProvider/ItemID.h"
#include "QuillmereKit/State/LocalStore.h"
#include "QuillmereKit/State/ProgramLifetime.h"

namespace {

using namespace qm;

int usage() {
  std::cerr << "usage: quillmere-fp ls [container] | get <id> <file> | put <parent> <file> [name] |"
               " mkdir <parent> <name> | mv <id> <parent> [name] | rm [-r] <id> | changes <anchor file>\n";
  return 2;
}

void print(const fp::Item& item) {
  std::cout << item.itemIdentifier << "\t" << (item.contentType == fp::UTType::folder() ? "dir" : "file") << "\t"
            << (item.documentSize ? std::to_string(*item.documentSize) : "-") << "\t" << listingName(item.filename)
            << "\n";
}

// The output file is made only once the contents have arrived, so a failed download leaves none.
int writeContents(const std::string& bytes, const std::string& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) {
    std::cerr << "quillmere-fp: could not write " << file << "\n";
    return 1;
  }
  return 0;
}

std::string root() { return std::string(fp::kRootContainerItemIdentifier); }

int run(fp::SystemHost& host, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "ls") {
    for (const auto& item : host.listContainer(args.size() > 1 ? args[1] : root())) print(item);
  } else if (command == "get" && args.size() == 3) {
    return writeContents(host.fetchContents(args[1]), args[2]);
  } else if (command == "put" && (args.size() == 3 || args.size() == 4)) {
    const std::filesystem::path file = args[2];
    print(host.create(fp::Item{.parentItemIdentifier = args[1],
                               .filename = args.size() == 4 ? args[3] : file.filename().string(),
                               .contentType = fp::UTType::data()},
                      file));
  } else if (command == "mkdir" && args.size() == 3) {
    print(host.create(fp::Item{.parentItemIdentifier = args[1], .filename = args[2], .contentType = fp::UTType::folder()},
                      std::nullopt));
  } else if (command == "mv" && (args.size() == 3 || args.size() == 4)) {
    fp::Item item = host.lookUp(args[1]);
    fp::ItemFields::Bits fields = 0;
    if (item.parentItemIdentifier != args[2]) fields |= fp::ItemFields::parentItemIdentifier;
    item.parentItemIdentifier = args[2];
    if (args.size() == 4) {
      item.filename = args[3];
      fields |= fp::ItemFields::filename;
    }
    print(host.modify(item, fields));
  } else if (command == "rm" && (args.size() == 2 || (args.size() == 3 && args[1] == "-r"))) {
    host.remove(args.back(), args.size() == 3 ? fp::DeleteItemOptions::recursive : 0);
  } else if (command == "changes" && args.size() == 2) {
    std::ifstream in(args[1], std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    const auto before = host.replica();
    if (saved.str().empty()) {
      host.startWorkingSet();
    } else {
      // The host starts from the kept anchor; what it then learns is printed.
      host.setAnchor(fp::bytesOf(saved.str()));
    }
    host.syncChanges();
    if (host.anchorExpired()) {
      std::cerr << "quillmere-fp: the anchor in " << args[1]
                << " has expired; these are all the items of the working set, listed again\n";
    }
    for (const auto& [id, item] : host.replica())
      if (!before.contains(id) || !(before.at(id) == item)) print(item);
    if (host.anchor()) std::ofstream(args[1], std::ios::binary) << fp::textOf(*host.anchor());
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Outlives everything below: the process-wide threads end when it does, before main returns.
  const ProgramLifetime lifetime;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fp::Domain domain{"org.quillmere.fp-cli", "Quillmere"};
  fp::ManagerRegistry::add(domain, LocalStore::cacheDirectory() / "ReplicatedItems");
  FileProviderExtension extension(domain);
  fp::SystemHost host(extension, fp::Manager(LocalStore::cacheDirectory() / "ReplicatedItems").temporaryDirectoryURL());
  host.setIdentifierCheck([](const fp::ItemIdentifier& id) { return ItemID::parse(id).has_value(); });
  host.setProbeCallbacks(false);
  host.setCheckParents(false);  // each run starts with an empty replica
  int status = 0;
  try {
    status = run(host, args);
  } catch (const fp::Error& error) {
    std::cerr << "quillmere-fp: " << error.domain() << " " << error.code() << ": " << error.what() << "\n";
    status = 1;
  }
  extension.invalidate();
  for (const auto& violation : host.violations()) std::cerr << "quillmere-fp: host check failed: " << violation << "\n";
  return status != 0 ? status : (host.violations().empty() ? 0 : 3);
}
