#include "engine/internal/formats.h"

namespace tsn {

bool sniff_raf(ByteView b) {
  return bytes_at(b, 0, "FUJIFILMCCD-RAW ", 16);
}

}  // namespace tsn
