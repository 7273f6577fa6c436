#pragma once

// Internal to the curl transport: one request and its one response (no redirects followed), run on
// a leased pair of handles. CurlTransport builds redirects on top of this.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlHandlePool.h"
#include "Platform/Http/HttpTransport.h"

namespace qm {

struct CurlExchange {
  std::string method;
  std::string url;         // already checked
  HttpHeaders headers;     // already checked
  // The caller's body, which outlives the exchange; null or monostate for none.
  const std::variant<std::monostate, std::string, FileBody>* body = nullptr;
  double idleTimeoutSeconds = 60;
  double deadlineSeconds = 0;  // none when 0

  bool hasBody() const { return body != nullptr && !std::holds_alternative<std::monostate>(*body); }
};

struct CurlExchangeResult {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // Set when the response is a redirect to follow (its body was not kept or passed on).
  std::optional<std::string> redirectURL;
};

class CurlTransfer {
 public:
  CurlTransfer(const CurlHandlePool::Lease& lease, const CurlExchange& exchange, const TransferOptions& options);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Runs the exchange. Throws CancellationError when the calling task is cancelled, the exception
  // of a throwing body sink or progress handler, or TransportError.
  CurlExchangeResult run();

  // Status codes whose Location is followed.
  static bool isRedirectStatus(int status);

 private:
  static size_t onHeader(char* buffer, size_t size, size_t count, void* self);
  static size_t onBody(char* buffer, size_t size, size_t count, void* self);
  static size_t onRead(char* buffer, size_t size, size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  // Hands a piece just read to the body's watcher; false (the error kept) when the watcher threw.
  bool showWatcher(const FileBody& file, std::string_view piece);
  static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                        curl_off_t uploaded);

  void configure();
  void configureBody();
  CURLcode perform();
  void headerLine(std::string_view line);
  void headersEnded();
  size_t receive(std::string_view piece);
  void deliver(std::string_view piece);
  void reportProgress(std::int64_t downloadTotal, std::int64_t downloaded, std::int64_t uploadTotal,
                      std::int64_t uploaded);
  CurlExchangeResult finish(CURLcode code);

  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  const CurlHandlePool::Lease& lease_;
  const CurlExchange& exchange_;
  const TransferOptions& options_;
  std::stop_token stopToken_;
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders_;

  // The body of a FileBody request, read from `file_` at `fileOffset_ + fileRead_`.
  FileDescriptor file_;
  std::int64_t fileRead_ = 0;
  bool fileTooShort_ = false;

  // The response being received; reset by every status line, so only the final response counts.
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> responseFields_;
  bool headersComplete_ = false;
  bool discardBody_ = false;
  std::string body_;
  std::int64_t bodyBytes_ = 0;
  bool cutOff_ = false;

  bool cancelled_ = false;
  std::exception_ptr callbackError_;
  std::int64_t lastDownloaded_ = -1, lastDownloadTotal_ = -1, lastUploaded_ = -1, lastUploadTotal_ = -1;
};

}  // namespace qm
