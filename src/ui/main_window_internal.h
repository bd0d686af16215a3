#pragma once
// What the main window's source files share: its logger and the text
// conversion from the services' records.
#include <QString>
#include <string>

#include "common/logging.h"

namespace morvane::ui::main_window_detail {

inline log::Logger& logger() {
  static log::Logger lg = log::get("ui.main_window");
  return lg;
}

inline QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace morvane::ui::main_window_detail
