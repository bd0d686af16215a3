#pragma once
// What the main window's source files share: its logger and the text
// conversion from the services' records.
#include <QString>
#include <string>

#include "common/json.h"
#include "common/logging.h"
#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane::ui::main_window_detail {

inline log::Logger& logger() {
  static log::Logger lg = log::get("ui.main_window");
  return lg;
}

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// A stored or received value in its shortest form (a strike read as 5800.0
// keeps its decimal part); "?" when absent or empty.
inline QString as_stored(const Json& v) {
  if (v.is_null()) return "?";
  if (v.is_number_integer()) return q(v.dump());
  if (v.is_number()) return q(text::py_float(v.get<double>()));
  const std::string t = value::text_of(v);
  return t.empty() ? QString("?") : q(t);
}

inline Json row_field(const Json& row, const char* key) {
  return row.is_object() && row.contains(key) ? row[key] : Json();
}

// "SPXW 5800.0C": symbol, a blank, the strike and the right's first letter
// "?" for what is missing.
inline QString contract_description(const Json& row) {
  return as_stored(row_field(row, "symbol")) + " " + as_stored(row_field(row, "strike")) +
         as_stored(row_field(row, "right")).left(1);
}

}  // namespace morvane::ui::main_window_detail
