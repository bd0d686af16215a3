/*
 * Flushes logs and stdio buffers first, because _Exit need not flush them.
 */
#include "common/process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "common/logging.h"

namespace morvane {

void end_process(int code) {
  log::flush_all();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace morvane
