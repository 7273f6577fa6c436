#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "Platform/TransportError.h"
#include "Platform/Uuid.h"
#include "QuillmereKit/Auth/ServiceEndpoints.h"
#include "QuillmereKit/Model/FileNaming.h"

namespace qm {
namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// An error reply is read for its first bytes only: error texts are short, and a server that sends
// megabytes must not make the error mapping slow or an error text huge.
constexpr std::size_t kErrorBodyPrefixBytes = 64 * 1024;

std::string errorPrefix(std::string body) {
  if (body.size() > kErrorBodyPrefixBytes) body.resize(kErrorBodyPrefixBytes);
  return body;
}

bool holdsLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// Reports a fraction only when it changes: callers update a display or a stored record on each call.
class ProgressReporter {
 public:
  explicit ProgressReporter(const AuthorizedHTTPClient::ProgressHandler& handler) : handler_(handler) {}

  void report(std::int64_t done, std::int64_t total) {
    if (!handler_ || total <= 0) return;
    const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    if (fraction == last_) return;
    last_ = fraction;
    handler_(fraction);
  }

 private:
  const AuthorizedHTTPClient::ProgressHandler& handler_;
  double last_ = -1;
};

// A new file beside the destination, owner-only, that is removed unless it is published.
class TemporaryDownload {
 public:
  explicit TemporaryDownload(const std::filesystem::path& destination) {
    const auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    // A name that ends in neither ".json" nor ".data", so no reader of a shared folder takes it for one
    // of its files.
    path_ = folder / ("." + destination.filename().string() + "." + Uuid::random().uuidString() + ".download");
    fd_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "cannot create the download file");
  }
  ~TemporaryDownload() {
    fd_.reset();
    if (!published_) ::unlink(path_.c_str());
  }
  TemporaryDownload(const TemporaryDownload&) = delete;
  TemporaryDownload& operator=(const TemporaryDownload&) = delete;

  void write(std::string_view piece) { writeAll(fd_.get(), piece); }

  std::string contents() {
    fd_.reset();
    return readFileIfExists(path_).value_or("");
  }

  // The old file stays whole until the one rename that replaces it.
  void publish(const std::filesystem::path& destination) {
    fd_.reset();
    published_ = true;  // publishFile removes the temporary name itself when it fails
    publishFile(path_, destination, PublishMode::replace);
  }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  bool published_ = false;
};

}  // namespace

AuthorizedHTTPClient::AuthorizedHTTPClient(std::shared_ptr<TokenManager> tokens, ErrorMapper mapError,
                                           std::shared_ptr<HttpTransport> transport, std::shared_ptr<Sleeper> sleeper,
                                           RetryPolicy retry)
    : tokens_(std::move(tokens)), mapError_(std::move(mapError)), transport_(std::move(transport)),
      sleeper_(std::move(sleeper)), retry_(retry) {}

bool AuthorizedHTTPClient::mayCarryToken(std::string_view url) const {
  return ServiceEndpoints::isTokenOrigin(tokens_->provider(), url);
}

std::string AuthorizedHTTPClient::authorize(HttpRequest& request) const {
  if (!mayCarryToken(request.url)) {
    throw CloudError::invalidResponse("The request is not addressed to the service's API; its token was not sent.");
  }
  std::string token = tokens_->accessToken();
  if (holdsLineBreakOrNul(token)) {
    throw CloudError::invalidResponse("The access token holds a line break or NUL; it was not sent.");
  }
  request.headers.set("Authorization", "Bearer " + token);
  return token;
}

CloudError AuthorizedHTTPClient::mappedError(int status, std::string body) const {
  // The service may quote what it was sent (a malformed Authorization header, for one): the tokens
  // this client sent never reach an error text, however the service wrote them.
  return mapError_(status, tokens_->redactingTokens(errorPrefix(std::move(body))));
}

HttpResponse AuthorizedHTTPClient::transfer(const HttpRequest& request, const TransferOptions& options) const {
  HttpResponse response;
  try {
    response = transport_->send(request, options);
  } catch (const TransportError&) {
    if (auto cloud = asCloudError(std::current_exception())) throw *cloud;
    throw;
  }
  if (response.status < 100 || response.status > 999) throw CloudError::invalidResponse("No HTTP response.");
  return response;
}

std::optional<double> AuthorizedHTTPClient::retryAfterSeconds(const HttpHeaders& headers) {
  auto value = headers.value("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  std::string_view text(*value);
  if (text.front() == '+') text.remove_prefix(1);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(seconds)) return std::numeric_limits<double>::infinity();
  // A negative value would mean "at once"; the caller's own wait is kinder to a busy service.
  if (seconds < 0) return std::nullopt;
  return seconds;
}

AuthorizedHTTPClient::Attempt AuthorizedHTTPClient::attempt(const HttpRequest& original, bool authorized,
                                                            const PrepareAttempt& prepare, bool mayRefresh) const {
  bool refreshed = false;
  while (true) {
    // A repeat is a new attempt; the caller decides about the first.
    if (refreshed) Task::checkCancellation();
    HttpRequest request = original;
    // The token first: a request that may not carry it fails before anything is prepared for it.
    std::string sentToken;
    if (authorized) sentToken = authorize(request);
    const TransferOptions options = prepare(request);
    HttpResponse response = transfer(request, options);
    if (response.status == 401 && authorized && mayRefresh && !refreshed) {
      // Only a refusal of the token still held spends the refresh token; a refusal of one that another
      // request replaced meanwhile is simply sent again with the new one.
      tokens_->refresh(sentToken);
      refreshed = true;
      continue;
    }
    return Attempt{std::move(response), refreshed};
  }
}

AuthorizedHTTPClient::Reply AuthorizedHTTPClient::send(const HttpRequest& original, const Body& body, bool authorized,
                                                       const ProgressHandler& progress) const {
  int waits = 0;
  bool refreshed = false;
  while (true) {
    Task::checkCancellation();
    std::optional<ProgressReporter> reporter;
    const auto prepare = [&](HttpRequest& request) {
      if (const auto* bytes = body.bytes()) {
        request.body = *bytes;
      } else if (const auto* file = body.filePath()) {
        // The size is taken at each attempt, so a repeated upload sends the whole file from its start.
        std::error_code ec;
        const auto size = std::filesystem::file_size(*file, ec);
        if (ec) throw std::system_error(ec, "cannot read the file to upload");
        request.body = FileBody{
            .file = *file, .offset = 0, .length = static_cast<std::int64_t>(size), .watcher = body.watcher()};
      } else {
        request.body = std::monostate();
      }
      reporter.emplace(progress);
      TransferOptions options;
      // One byte past the limit tells a reply that is too long from one that just fits.
      options.maxBodyBytes = kMaxReplyBytes + 1;
      if (progress) {
        const auto report = [&reporter](std::int64_t done, std::int64_t total) { reporter->report(done, total); };
        if (body.isNone()) {
          options.downloadProgress = report;
        } else {
          options.uploadProgress = report;
        }
      }
      return options;
    };
    Attempt result = attempt(original, authorized, prepare, !refreshed);
    refreshed = refreshed || result.refreshed;
    HttpResponse& response = result.response;
    const int status = response.status;

    if (isSuccess(status)) {
      if (static_cast<std::int64_t>(response.body.size()) > kMaxReplyBytes) {
        throw CloudError::invalidResponse("The service's reply is larger than " +
                                          std::to_string(kMaxReplyBytes >> 20) + " MiB.");
      }
      std::string replyBody = std::move(response.body);
      response.body.clear();
      return Reply{std::move(replyBody), std::move(response)};
    }
    if (status == 401) throw CloudError::reauthenticationRequired(tokens_->provider());

    // The policy's statuses are waited for; so is any reply the provider reads as a rate limit (Google
    // Drive answers most of its per-user limits with 403 userRateLimitExceeded and asks clients to back
    // off).
    std::optional<CloudError> mapped;
    bool throttled = retry_.retries(status);
    if (!throttled) {
      mapped = mappedError(status, response.body);
      throttled = mapped->kind() == CloudError::Case::rateLimited;
    }
    if (throttled && retry_.mayRepeat(waits)) {
      const auto delay = retry_.wait(retryAfterSeconds(response.headers), waits);
      if (!delay) throw CloudError::rateLimited();
      sleeper_->sleep(*delay);
      ++waits;
      continue;
    }
    if (status == 429) throw CloudError::rateLimited();
    throw mapped ? *mapped : mappedError(status, std::move(response.body));
  }
}

std::filesystem::path AuthorizedHTTPClient::downloadToNewFile(const HttpRequest& request,
                                                             const std::filesystem::path& folder,
                                                             std::string_view name, bool authorized,
                                                             const ProgressHandler& progress) const {
  const auto staging = folder / ("." + Uuid::random().uuidString() + ".download");
  download(request, staging, authorized, progress);
  try {
    return FileNaming::publishUnique(staging, folder, name);
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
}

void AuthorizedHTTPClient::download(const HttpRequest& original, const std::filesystem::path& destination,
                                    bool authorized, const ProgressHandler& progress) const {
  Task::checkCancellation();
  std::optional<TemporaryDownload> temporary;
  std::optional<ProgressReporter> reporter;
  const Attempt result = attempt(original, authorized, [&](HttpRequest& request) {
    request.body = std::monostate();
    // Each attempt writes a new file; the one of a refused attempt is removed here.
    temporary.reset();
    temporary.emplace(destination);
    reporter.emplace(progress);
    TransferOptions options;
    options.downloadProgress = [&reporter](std::int64_t done, std::int64_t total) { reporter->report(done, total); };
    options.bodySink = [&temporary](std::string_view piece) { temporary->write(piece); };
    return options;
  });
  if (!isSuccess(result.response.status)) throw mappedError(result.response.status, temporary->contents());
  temporary->publish(destination);
  if (progress) progress(1.0);
}

Json AuthorizedHTTPClient::parseReply(const std::string& body) {
  try {
    return parseServiceJson(body);
  } catch (const DecodingError& e) {
    throw CloudError::invalidResponse(e.what());
  }
}

}  // namespace qm
