#pragma once
// Adds an exit to a monitored trade. The order lifecycle uses it to give the
// sibling trades of a manual re-entry their exits back; position management
// implements it, so the lifecycle never depends on it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace morvane {

// Marks a sibling whose exits a manual re-entry has taken down for its BUY;
// the re-entry alone gives them back, so no edit may place exits meanwhile.
inline constexpr std::string_view SIBLING_SUSPEND_MARKER = "closing_in_progress:sibling_suspend_for_reentry";

class IBBridge;
class LocalDB;

struct ExitEditResult {
  bool success = false;
  std::string error;
};

class ExitEditor {
 public:
  virtual ~ExitEditor() = default;
  virtual ExitEditResult add_tp(const std::string& signal_id, double price) = 0;
  virtual ExitEditResult add_sl(const std::string& signal_id, double price) = 0;
};

// Builds an editor over the bridge and database; may throw when it cannot.
using ExitEditorFactory = std::function<std::unique_ptr<ExitEditor>(IBBridge&, LocalDB&)>;

}  // namespace morvane
