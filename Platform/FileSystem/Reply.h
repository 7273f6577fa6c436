#pragma once

#include <cassert>
#include <cerrno>
#include <functional>
#include <utility>

namespace fsk {

namespace detail {
void logUnansweredReply();
void logRepeatedReply();
void logReplyHandlerThrew();
}  // namespace detail

// The answer to one request: a move-only callable that is called exactly once, with the request's
// values (success) or with a POSIX error number. The handler may run on any thread.
//
// A reply that is destroyed unanswered answers EIO and logs, so a forgotten path never leaves a
// caller waiting. A second answer is a bug: debug builds stop on it, release builds log and drop it.
template <class... T>
class Reply {
 public:
  // Called once with 0 and the values, or with an error number and the values the failing request
  // gives (default-constructed unless the request says otherwise).
  using Handler = std::function<void(int error, T... values)>;

  Reply() = default;
  explicit Reply(Handler handler) : handler_(std::move(handler)) {}
  Reply(Reply&& other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      answerDropped();
      handler_ = std::exchange(other.handler_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { answerDropped(); }

  // Success with the request's values.
  void operator()(T... values) { answer(0, std::move(values)...); }
  // Failure with `error` (a <cerrno> number; 0 is taken as EIO, never as success).
  void fail(int error) { answer(error == 0 ? EIO : error, T{}...); }
  // Either, with values also on failure (an enumeration answers its verifier with its error).
  void answer(int error, T... values) {
    if (!handler_) {
      detail::logRepeatedReply();
      assert(!"a reply was answered twice");
      return;
    }
    Handler handler = std::exchange(handler_, nullptr);
    handler(error, std::move(values)...);
  }

  // True until the reply is answered (or moved from).
  bool isPending() const { return static_cast<bool>(handler_); }

 private:
  void answerDropped() noexcept {
    if (!handler_) return;
    detail::logUnansweredReply();
    Handler handler = std::exchange(handler_, nullptr);
    try {
      handler(EIO, T{}...);
    } catch (...) {
      detail::logReplyHandlerThrew();
    }
  }

  Handler handler_;
};

}  // namespace fsk
