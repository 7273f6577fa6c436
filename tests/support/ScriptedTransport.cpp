#include "tests/support/ScriptedTransport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/FileIO.h"

namespace qm::testing {

ScriptedTransport& ScriptedTransport::reply(int status, std::string body, HttpHeaders headers) {
  return reply(ScriptedReply{status, std::move(headers), std::move(body)});
}

ScriptedTransport& ScriptedTransport::reply(ScriptedReply reply, Hook onArrival) {
  std::lock_guard lock(mutex_);
  steps_.push_back(Step{std::move(reply), nullptr, std::move(onArrival)});
  return *this;
}

ScriptedTransport& ScriptedTransport::failWith(std::exception_ptr error, Hook onArrival) {
  std::lock_guard lock(mutex_);
  steps_.push_back(Step{std::nullopt, std::move(error), std::move(onArrival)});
  return *this;
}

void ScriptedTransport::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

SentRequest ScriptedTransport::record(const HttpRequest& request) {
  SentRequest recorded{
      .method = request.method,
      .url = request.url,
      .headers = request.headers,
      .idleTimeoutSeconds = request.idleTimeoutSeconds,
      .deadlineSeconds = request.deadlineSeconds,
  };
  if (const auto* bytes = std::get_if<std::string>(&request.body)) {
    recorded.body = *bytes;
    recorded.hasBody = true;
  } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
    const auto contents = readFileIfExists(file->file).value_or("");
    const auto offset = std::min<std::size_t>(static_cast<std::size_t>(file->offset), contents.size());
    recorded.body = contents.substr(offset, static_cast<std::size_t>(file->length));
    recorded.hasBody = true;
    recorded.bodyFromFile = true;
  }
  return recorded;
}

void ScriptedTransport::showWatcher(const HttpRequest& request, const SentRequest& recorded) {
  const auto* file = std::get_if<FileBody>(&request.body);
  if (file == nullptr || !file->watcher) return;
  file->watcher->startsAt(0);
  const std::string_view body = recorded.body;
  const std::size_t half = body.size() / 2;
  if (half > 0) file->watcher->read(body.substr(0, half));
  if (body.size() > half) file->watcher->read(body.substr(half));
  file->watcher->beforeLastPiece();
}

HttpResponse ScriptedTransport::send(const HttpRequest& request, const TransferOptions& options) {
  const SentRequest recorded = record(request);
  showWatcher(request, recorded);
  Step step;
  Handler handler;
  bool haveStep = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
      haveStep = true;
    } else {
      handler = handler_;
    }
  }
  if (haveStep && step.onArrival) step.onArrival(recorded);
  if (haveStep && step.error) std::rethrow_exception(step.error);

  ScriptedReply scripted;
  if (haveStep) {
    scripted = std::move(*step.reply);
  } else if (handler) {
    scripted = handler(recorded);
  } else {
    ADD_FAILURE() << "unscripted request: " << recorded.method << " " << recorded.url;
    scripted = ScriptedReply{599, {}, ""};
  }

  const auto sent = static_cast<std::int64_t>(recorded.body.size());
  if (options.uploadProgress && recorded.hasBody) {
    options.uploadProgress(0, sent);
    options.uploadProgress(sent, sent);
  }
  std::string body = std::move(scripted.body);
  if (options.maxBodyBytes && static_cast<std::int64_t>(body.size()) > *options.maxBodyBytes) {
    body.resize(static_cast<std::size_t>(*options.maxBodyBytes));
  }
  const auto received = static_cast<std::int64_t>(body.size());
  if (options.downloadProgress) {
    options.downloadProgress(0, received);
    options.downloadProgress(received, received);
  }
  HttpResponse response{.status = scripted.status, .headers = std::move(scripted.headers), .url = request.url};
  if (options.bodySink) {
    if (options.bodyStarts) options.bodyStarts(response.status, response.headers);
    // Two pieces when there is more than one byte, so sinks see a body that arrives in parts.
    const std::size_t half = body.size() / 2;
    if (half > 0) options.bodySink(std::string_view(body).substr(0, half));
    if (body.size() > half) options.bodySink(std::string_view(body).substr(half));
  } else {
    response.body = std::move(body);
  }
  return response;
}

std::vector<SentRequest> ScriptedTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

SentRequest ScriptedTransport::request(size_t index) const {
  std::lock_guard lock(mutex_);
  return requests_.at(index);
}

size_t ScriptedTransport::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

size_t ScriptedTransport::pendingSteps() const {
  std::lock_guard lock(mutex_);
  return steps_.size();
}

}  // namespace qm::testing
