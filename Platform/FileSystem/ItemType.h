/*
 * Lists the kinds of item a volume can report; a zero-initialized value reads as `unknown`.
 */
#pragma once

namespace fsk {

enum class ItemType {
  unknown,
  file,
  directory,
  symlink,
  fifo,
  characterDevice,
  blockDevice,
  socket,
};

}  // namespace fsk
