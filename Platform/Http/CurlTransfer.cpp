#include "Platform/Http/CurlTransfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "Platform/Task.h"
#include "Platform/TransportError.h"

namespace qm {
namespace {

// Large reads per call keep a fast loopback or LAN transfer from being bound by callback overhead.
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kUploadBufferBytes = 256 * 1024;
// The longest a poll waits before curl's own timers are looked at again; a cancellation wakes it
// earlier.
constexpr int kPollMilliseconds = 1000;
// Upper bound of what is reserved up front from an announced Content-Length: a header costs a server
// nothing, so a larger body grows as its bytes actually arrive.
constexpr std::int64_t kMaxReserveBytes = 256 * 1024;
// Loopback traffic never goes through a proxy from the environment.
constexpr const char* kNoProxyHosts = "localhost,127.0.0.0/8,::1";

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  };
    return lower(x) == lower(y);
  });
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three digits after the first space.
int parseStatus(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::int64_t bodyLength(const CurlExchange& exchange) {
  if (!exchange.hasBody()) return 0;
  if (const auto* bytes = std::get_if<std::string>(exchange.body)) return static_cast<std::int64_t>(bytes->size());
  return std::get<FileBody>(*exchange.body).length;
}

// Methods whose request always carries a body, if only an empty one: servers answer 411 to such a
// request without Content-Length.
bool expectsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

template <class T>
void setOption(CURL* easy, CURLoption option, T value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
    throw TransportError(TransportError::Code::unknown, "The network library refused a request setting.");
  }
}

}  // namespace

bool CurlTransfer::isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

CurlTransfer::CurlTransfer(const CurlHandlePool::Lease& lease, const CurlExchange& exchange,
                           const TransferOptions& options)
    : lease_(lease), exchange_(exchange), options_(options), stopToken_(Task::currentStopToken()) {}

CurlExchangeResult CurlTransfer::run() {
  lease_.reset();
  configure();
  return finish(perform());
}

void CurlTransfer::configure() {
  CURL* easy = lease_.easy();
  setOption(easy, CURLOPT_URL, exchange_.url.c_str());
  setOption(easy, CURLOPT_NOSIGNAL, 1L);
  setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed one hop at a time by CurlTransport, which checks every target.
  setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
  setOption(easy, CURLOPT_NOPROXY, kNoProxyHosts);
  setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setOption(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  setOption(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);

  // An idle time-out, never a total one: a connection that takes this long, or a transfer that moves
  // less than one byte a second for this long, fails; a slow but steady large body does not.
  const double idle = std::clamp(exchange_.idleTimeoutSeconds, 0.001, 86400.0);
  setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(idle * 1000)));
  setOption(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setOption(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(idle)));
  // A total limit only where the caller asks for one (small requests that must not hang on a server
  // that trickles a byte per idle period).
  if (exchange_.deadlineSeconds > 0) {
    const double deadline = std::min(exchange_.deadlineSeconds, 86400.0);
    setOption(easy, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(std::ceil(deadline * 1000))));
  }

  setOption(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  setOption(easy, CURLOPT_HEADERDATA, this);
  setOption(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  setOption(easy, CURLOPT_WRITEDATA, this);
  setOption(easy, CURLOPT_NOPROGRESS, 0L);
  setOption(easy, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
  setOption(easy, CURLOPT_XFERINFODATA, this);

  configureBody();

  requestHeaders_.reset();
  const auto append = [this](const std::string& line) {
    curl_slist* grown = curl_slist_append(requestHeaders_.get(), line.c_str());
    if (grown == nullptr) {
      throw TransportError(TransportError::Code::unknown, "The network library could not build the request.");
    }
    (void)requestHeaders_.release();  // `grown` is the same list with one more entry
    requestHeaders_.reset(grown);
  };
  const bool hasBody = expectsBody(exchange_.method) || exchange_.hasBody();
  for (const auto& [name, value] : exchange_.headers.fields()) {
    if (sameName(name, "Accept-Encoding") && !value.empty()) {
      // curl sends the header itself and then also decodes what it asked for.
      setOption(easy, CURLOPT_ACCEPT_ENCODING, value.c_str());
    } else if (sameName(name, "Content-Length")) {
      continue;  // always the length of the body actually sent
    } else {
      // "Name;" is curl's spelling of a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // An empty "Name:" removes a header curl would add on its own: no "Expect: 100-continue" (a round
  // trip, and servers that never answer it), and no form Content-Type the caller did not choose.
  if (!exchange_.headers.contains("Expect")) append("Expect:");
  if (hasBody && !exchange_.headers.contains("Content-Type")) append("Content-Type:");
  setOption(easy, CURLOPT_HTTPHEADER, requestHeaders_.get());
}

void CurlTransfer::configureBody() {
  CURL* easy = lease_.easy();
  const std::string& method = exchange_.method;
  const bool hasBody = expectsBody(method) || exchange_.hasBody();
  if (!hasBody) {
    if (method == "HEAD") {
      setOption(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
      setOption(easy, CURLOPT_HTTPGET, 1L);
    } else {
      setOption(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return;
  }
  // Every body goes out as a POST body with a Content-Length, under the request's own method.
  setOption(easy, CURLOPT_POST, 1L);
  if (method != "POST") setOption(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength(exchange_)));
  const auto* file = exchange_.hasBody() ? std::get_if<FileBody>(exchange_.body) : nullptr;
  if (file != nullptr) {
    if (file->offset < 0 || file->length < 0) {
      throw TransportError(TransportError::Code::cannotOpenFile, "The upload's file range is not valid.");
    }
    file_.reset(::open(file->file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid()) throw TransportError(TransportError::Code::cannotOpenFile);
    if (file->watcher) {
      file->watcher->startsAt(0);
      // No piece will be read: the request goes out whole from here.
      if (file->length == 0) file->watcher->beforeLastPiece();
    }
    setOption(easy, CURLOPT_READFUNCTION, &CurlTransfer::onRead);
    setOption(easy, CURLOPT_READDATA, this);
    setOption(easy, CURLOPT_SEEKFUNCTION, &CurlTransfer::onSeek);
    setOption(easy, CURLOPT_SEEKDATA, this);
  } else {
    // curl sends straight from the caller's string, which outlives the transfer. An empty body
    // still needs a pointer, or curl would read one through a callback.
    const auto* bytes = exchange_.hasBody() ? std::get_if<std::string>(exchange_.body) : nullptr;
    setOption(easy, CURLOPT_POSTFIELDS, bytes != nullptr ? bytes->data() : "");
  }
}

CURLcode CurlTransfer::perform() {
  CURL* easy = lease_.easy();
  CURLM* multi = lease_.multi();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    throw TransportError(TransportError::Code::unknown, "The network library could not start the request.");
  }
  CURLcode code = CURLE_OK;
  {
    // A cancellation wakes the poll at once; the progress callback then ends the transfer.
    const std::stop_callback wake(stopToken_, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
      CURLMcode status = curl_multi_perform(multi, &running);
      if (status == CURLM_OK && running > 0) status = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
      if (status != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return code;
}

CurlExchangeResult CurlTransfer::finish(CURLcode code) {
  if (callbackError_) std::rethrow_exception(callbackError_);
  // A cancelled transfer is a cancellation, whatever curl made of it.
  if (cancelled_ || (code != CURLE_OK && stopToken_.stop_requested())) throw CancellationError();
  if (fileTooShort_) {
    throw TransportError(TransportError::Code::cannotOpenFile, "The file to upload is shorter than announced.");
  }
  if (code == CURLE_WRITE_ERROR && cutOff_) code = CURLE_OK;
  if (code != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(lease_.easy(), CURLINFO_OS_ERRNO, &osErrno);
    throw TransportError(TransportError::fromCurlFailure(code, osErrno));
  }

  CurlExchangeResult result;
  result.status = status_;
  if (result.status == 0) {
    long status = 0;
    curl_easy_getinfo(lease_.easy(), CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
  }
  for (auto& [name, value] : responseFields_) result.headers.add(std::move(name), std::move(value));
  if (discardBody_) {
    char* target = nullptr;
    curl_easy_getinfo(lease_.easy(), CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) {
      throw TransportError(TransportError::Code::badServerResponse, "The server redirected to a location that is not valid.");
    }
    result.redirectURL = std::string(target);
  } else {
    result.body = std::move(body_);
  }
  return result;
}

size_t CurlTransfer::onHeader(char* buffer, size_t size, size_t count, void* self) {
  const size_t total = size * count;
  static_cast<CurlTransfer*>(self)->headerLine(std::string_view(buffer, total));
  return total;
}

void CurlTransfer::headerLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx interim response, for example): forget the previous one.
    status_ = parseStatus(line);
    responseFields_.clear();
    headersComplete_ = false;
    discardBody_ = false;
    return;
  }
  if (headersComplete_) return;  // trailers of a chunked body are not headers of the response
  if (line == "\r\n" || line == "\n") {
    headersEnded();
    return;
  }
  const std::string_view content = trimmed(line);
  if (content.empty()) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (!responseFields_.empty()) responseFields_.back().second.append(" ").append(content);
    return;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  responseFields_.emplace_back(std::string(trimmed(content.substr(0, colon))),
                               std::string(trimmed(content.substr(colon + 1))));
}

void CurlTransfer::headersEnded() {
  headersComplete_ = true;
  if (status_ >= 100 && status_ < 200) return;  // an interim response; the real one follows
  const bool hasLocation = std::ranges::any_of(responseFields_, [](const auto& field) { return sameName(field.first, "Location"); });
  discardBody_ = isRedirectStatus(status_) && hasLocation;
  if (!discardBody_ && options_.bodySink && options_.bodyStarts && !callbackError_) {
    try {
      HttpHeaders headers;
      for (const auto& [name, value] : responseFields_) headers.add(name, value);
      options_.bodyStarts(status_, headers);
    } catch (...) {
      // Ends the transfer at its first body piece, as a throw from the sink does.
      callbackError_ = std::current_exception();
    }
  }
  if (discardBody_ || options_.bodySink || exchange_.method == "HEAD") return;
  curl_off_t announced = -1;
  curl_easy_getinfo(lease_.easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::int64_t reserve = std::min<std::int64_t>(announced, kMaxReserveBytes);
  if (options_.maxBodyBytes) reserve = std::min(reserve, *options_.maxBodyBytes);
  if (reserve > 0) body_.reserve(static_cast<size_t>(reserve));
}

size_t CurlTransfer::onBody(char* buffer, size_t size, size_t count, void* self) {
  return static_cast<CurlTransfer*>(self)->receive(std::string_view(buffer, size * count));
}

size_t CurlTransfer::receive(std::string_view piece) {
  if (discardBody_) return piece.size();
  if (callbackError_) return 0;
  std::string_view kept = piece;
  if (options_.maxBodyBytes) {
    const std::int64_t room = std::max<std::int64_t>(0, *options_.maxBodyBytes - bodyBytes_);
    if (static_cast<std::int64_t>(kept.size()) > room) kept = kept.substr(0, static_cast<size_t>(room));
  }
  try {
    if (!kept.empty()) deliver(kept);
  } catch (...) {
    callbackError_ = std::current_exception();
    return 0;  // ends the transfer with a write error
  }
  bodyBytes_ += static_cast<std::int64_t>(kept.size());
  if (kept.size() < piece.size()) {
    // The server sends more than was asked for (a Range it ignored): stop here.
    cutOff_ = true;
    return 0;
  }
  return piece.size();
}

void CurlTransfer::deliver(std::string_view piece) {
  if (options_.bodySink) {
    options_.bodySink(piece);
  } else {
    body_.append(piece);
  }
}

size_t CurlTransfer::onRead(char* buffer, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  const auto& file = std::get<FileBody>(*transfer->exchange_.body);
  const std::int64_t remaining = file.length - transfer->fileRead_;
  const size_t wanted = static_cast<size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(size * count)));
  if (wanted == 0) return 0;
  ssize_t got = 0;
  do {
    got = ::pread(transfer->file_.get(), buffer, wanted, static_cast<off_t>(file.offset + transfer->fileRead_));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // A read error, or a file that ended before the announced length: never send a short body.
    transfer->fileTooShort_ = true;
    return CURL_READFUNC_ABORT;
  }
  transfer->fileRead_ += got;
  if (file.watcher && !transfer->showWatcher(file, std::string_view(buffer, static_cast<size_t>(got)))) {
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

bool CurlTransfer::showWatcher(const FileBody& file, std::string_view piece) {
  // Exceptions never cross curl's frames: kept here, rethrown by finish().
  try {
    file.watcher->read(piece);
    // curl gets the last piece only from this call's return, so the server cannot have it yet.
    if (fileRead_ == file.length) file.watcher->beforeLastPiece();
    return true;
  } catch (...) {
    callbackError_ = std::current_exception();
    return false;
  }
}

int CurlTransfer::onSeek(void* self, curl_off_t offset, int origin) {
  // curl rewinds when it sends the body again on a fresh connection.
  auto* transfer = static_cast<CurlTransfer*>(self);
  const auto& file = std::get<FileBody>(*transfer->exchange_.body);
  if (origin != SEEK_SET || offset < 0 || offset > file.length) return CURL_SEEKFUNC_FAIL;
  transfer->fileRead_ = offset;
  if (file.watcher) {
    try {
      file.watcher->startsAt(offset);
    } catch (...) {
      transfer->callbackError_ = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }
  return CURL_SEEKFUNC_OK;
}

int CurlTransfer::onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                             curl_off_t uploaded) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  if (transfer->stopToken_.stop_requested()) {
    transfer->cancelled_ = true;
    return 1;
  }
  try {
    transfer->reportProgress(downloadTotal, downloaded, uploadTotal, uploaded);
  } catch (...) {
    transfer->callbackError_ = std::current_exception();
    return 1;
  }
  return 0;
}

void CurlTransfer::reportProgress(std::int64_t downloadTotal, std::int64_t downloaded, std::int64_t uploadTotal,
                                  std::int64_t uploaded) {
  if (options_.uploadProgress && (uploaded != lastUploaded_ || uploadTotal != lastUploadTotal_)) {
    lastUploaded_ = uploaded;
    lastUploadTotal_ = uploadTotal;
    options_.uploadProgress(uploaded, uploadTotal);
  }
  // A redirect's body is not the response's body: its bytes are not reported.
  if (options_.downloadProgress && !discardBody_ && (downloaded != lastDownloaded_ || downloadTotal != lastDownloadTotal_)) {
    lastDownloaded_ = downloaded;
    lastDownloadTotal_ = downloadTotal;
    options_.downloadProgress(downloaded, downloadTotal);
  }
}

}  // namespace qm
