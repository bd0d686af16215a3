// Exit orders, their OCA verification and the sibling suspension of a manual
// re-entry. Until the exit operations land here, the placement answers that
// nothing was placed, so execute() reports the missing exits and the
// position tracker's protection repair covers the position.
#include "common/text_format.h"
#include "execution/order_manager.h"
#include "execution/order_manager_internal.h"

namespace morvane {

using order_manager_detail::logger;

Json OrderManager::_place_exit_orders_with_retry() {
  MLOG_WARNING(logger(), "Exit placement is not available in this build for {}", text::id8(signal_id));
  return Json{{"tp_placed", false}, {"sl_placed", false}};
}

bool OrderManager::_verify_oca_group() { return false; }

std::vector<SuspendedSibling> OrderManager::_suspend_sibling_exits_if_needed() { return {}; }

void OrderManager::_restore_sibling_exits(const std::vector<SuspendedSibling>&) {}

}  // namespace morvane
