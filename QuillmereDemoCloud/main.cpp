// quillmere-demo-cloud: the local demo cloud of the main job. Runs the fake Google Drive, Dropbox and
// Graph services with their OAuth servers on 127.0.0.1, seeded with a small sample tree, until
// SIGINT or SIGTERM.
//
//   quillmere-demo-cloud --out DIR [--large-file-mib N]
//
// Once every service listens it writes, atomically:
//   DIR/bundle.info.json  a bundle info dictionary: "QMServiceEndpoints" and the demo's client ids
//   DIR/services          the services served, one a line, by the names accounts store (the service
//                         table's, such as "googleDrive"), which `quillmere account add` accepts
//   DIR/control-url       the base URL of a small inspection listener: GET /files/<service>/<name>
//                         answers the content of the file of that name in that service, so a check
//                         can see what reached a service.

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereDemoCloud/Fakes/DemoServices.h"
#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace {

using qm::testing::DemoServices;

struct Arguments {
  std::filesystem::path out;
  std::int64_t largeFileMiB = 100;
};

bool parse(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--out") {
      arguments.out = value;
    } else if (name == "--large-file-mib") {
      char* end = nullptr;
      const long long mib = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || mib < 0 || mib > 4096) return false;
      arguments.largeFileMiB = mib;
    } else {
      return false;
    }
  }
  return !arguments.out.empty();
}

// The content of the live file called `name` in the fake that serves `service`. Every service of the
// table has its fake here: a new kind of service is a case the compiler asks for.
std::optional<std::string> fileContent(const DemoServices& services, qm::ProviderKind service, const std::string& name) {
  switch (service) {
    case qm::ProviderKind::googleDrive: return services.googleDriveFileContent(name);
    case qm::ProviderKind::dropbox: return services.dropboxFileContent(name);
    case qm::ProviderKind::oneDrive: return services.oneDriveFileContent(name);
  }
  return std::nullopt;
}

// Written under a temporary name and renamed, so a reader never sees half a file.
void writeAtomically(const std::filesystem::path& file, const std::string& text) {
  const auto temporary = file.string() + ".tmp";
  {
    std::ofstream stream(temporary, std::ios::trunc);
    stream << text;
    if (!stream.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, file);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::cerr << "usage: quillmere-demo-cloud --out DIR [--large-file-mib N]\n";
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A demo cloud whose starter died (killed, or timed out in a test) stops as well instead of
  // lingering on its ports.
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  try {
    DemoServices services(DemoServices::Options{.largeFileSize = arguments.largeFileMiB * 1024 * 1024});
    qm::testing::FakeHttpServer control;
    control.route("GET", R"(/files/([A-Za-z]+)/(.+))",
                  [&services](const httplib::Request& request, httplib::Response& response) {
                    const auto service = qm::providerKindFromRawValue(request.matches[1].str());
                    const auto content =
                        service ? fileContent(services, *service, request.matches[2].str()) : std::nullopt;
                    if (!content) {
                      response.status = 404;
                      return;
                    }
                    response.set_content(*content, "application/octet-stream");
                  });
    services.start();
    control.start();

    std::filesystem::create_directories(arguments.out);
    std::string serviceLines;
    for (const qm::ServiceDescriptor& service : qm::ServiceDescriptor::all()) {
      serviceLines += std::string(service.rawValue) + "\n";
    }
    writeAtomically(arguments.out / "services", serviceLines);
    writeAtomically(arguments.out / "control-url", control.baseURL() + "\n");
    writeAtomically(arguments.out / "bundle.info.json", services.bundleInfo().dump(2) + "\n");
    std::cout << "quillmere-demo-cloud: serving on 127.0.0.1 (endpoints in "
              << (arguments.out / "bundle.info.json").string() << ")" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cout << "quillmere-demo-cloud: stopping" << std::endl;
    control.stop();
    services.stop();
  } catch (const std::exception& error) {
    std::cerr << "quillmere-demo-cloud: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
