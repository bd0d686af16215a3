#pragma once
// Shared by the files of the order manager.
#include <string>

#include "common/logging.h"

namespace morvane::order_manager_detail {

inline log::Logger& logger() {
  static log::Logger lg = log::get("core.order_manager");
  return lg;
}

inline bool is_dead_status(const std::string& s) {
  return s == "Cancelled" || s == "ApiCancelled" || s == "Inactive";
}

}  // namespace morvane::order_manager_detail
