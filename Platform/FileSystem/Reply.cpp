#include "Platform/FileSystem/Reply.h"

#include "Platform/Logger.h"

namespace fsk::detail {

namespace {
const qm::Logger& logger() {
  static const qm::Logger instance("Quillmere", "fskit");
  return instance;
}
}  // namespace

void logUnansweredReply() { logger().error("a request was dropped without an answer; answering EIO"); }
void logRepeatedReply() { logger().error("a request was answered twice; the second answer is dropped"); }
void logReplyHandlerThrew() { logger().error("a reply handler threw while answering a dropped request"); }

}  // namespace fsk::detail
