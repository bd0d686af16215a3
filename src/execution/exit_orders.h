#pragma once
// The exits of a position: the take-profit limit and the stop-limit. Their
// prices from the trade's settings on the option grid, their OCA group and
// order reference, their size from the contracts they cover, how an order's
// type tells one from the other, and their placement with the broker's
// confirmation. The order lifecycle after a fill, protection repair, restart
// recovery and the position editor all build their exits here.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/types.h"
#include "common/clock.h"
#include "common/json.h"
#include "foundation/settings_api.h"
#include "foundation/settings_snapshot.h"

namespace morvane {

class IBBridge;
class LocalDB;

// --- Telling the exits apart ----------------------------------------------------

enum class ExitSide { none, tp, sl };

// The exit an order type stands for, the type spelled as the broker does:
// "LMT" is the take-profit, "STP LMT" and "STP" the stop-loss. Exact match;
// a caller reading types from elsewhere upper-cases them first.
ExitSide exit_side_of_type(std::string_view order_type);
// For adopting a position found at the broker: a trailing stop ("TRAIL") on
// the account protects it as its stop-loss too.
ExitSide adopted_exit_side_of_type(std::string_view order_type);
inline bool is_tp_type(std::string_view t) { return exit_side_of_type(t) == ExitSide::tp; }
inline bool is_sl_type(std::string_view t) { return exit_side_of_type(t) == ExitSide::sl; }

// --- Names --------------------------------------------------------------------------

// "signal_<first 8 of the id>_<whole epoch seconds>_<4 lower hex>".
std::string new_exit_group_name(const std::string& signal_id, double epoch);
// "recovery_<first 8 of the id>_<whole epoch seconds>": a recovered trade's
// exits when its row names no group.
std::string recovery_exit_group_name(const std::string& signal_id, double epoch);
// "<first 16 of the id>_<label>": label "tp" / "sl" from the lifecycle,
// "tp_edit" / "sl_edit" from the editor.
std::string exit_order_ref(const std::string& signal_id, const std::string& label);

// --- Prices and size -------------------------------------------------------------------

// Take-profit from the fill: mode "%" adds that percentage, any other mode
// that many dollars.
double take_profit_from_fill(double fill, double value, const std::string& mode);
// Stop-loss from the fill: "%" takes at most 95 % off, "$" that many dollars;
// never under 0.05 (warnings when capped or at the floor).
double stop_loss_from_fill(double fill, double value, const std::string& mode);
// The dynamic take-profit percentage: `step` more per losing same-side
// trade, never over `max` (0: the base).
double dynamic_take_profit_pct(double base, double step, double max, int losers);

// Exit prices on the grid: the take-profit rounds up, the trigger down, and
// each moves one tick past the fill when it landed on the wrong side of it.
struct ExitPrices {
  std::optional<double> tp;
  std::optional<double> sl;
};
ExitPrices exit_prices_on_grid(ExitPrices raw, double fill);
// A user-chosen price on the grid for its side (TP up, trigger down); its
// cents when it rounds to nothing.
double user_exit_price_on_grid(ExitSide side, double price);
// The stop-limit's limit: ten cents under the trigger, on the grid, never
// under the minimum option price.
double stop_limit_for(double trigger);
// Contracts the exits sell: those held (or not yet covered by other exits),
// no more than the trade's own count when it has one.
int exit_quantity(int held, std::optional<long long> trade_qty);

// --- Orders ---------------------------------------------------------------------------

struct ExitOrderPlan {
  ExitSide side = ExitSide::tp;
  double price = 0.0;  // TP limit or SL trigger, on the grid
  int qty = 0;
  std::string order_ref;
  std::string oca_group;
  bool grouped = false;  // carries oca_group (type 1)
};
// A closing GTC SELL valid outside regular hours: LMT at the price, or STP
// LMT triggered at the price with its limit under it.
broker::Order build_exit_order(const ExitOrderPlan& plan);

// --- Placement ------------------------------------------------------------------------

// Which exits of a trade are placed; a side marked placed is never placed again.
struct ExitPlacement {
  bool tp_placed = false;
  bool sl_placed = false;
};

// Places and re-reads the exits of one trade whose row exists. The caller
// sets what the exits are for (contract, fill price, size, group, stored
// prices) before placing; confirmed exits are written to the row
// "monitoring" with their ids, prices and group. Runs on the caller's thread.
class ExitService {
 public:
  static constexpr int EXIT_ORDER_RETRIES = 3;
  static constexpr double EXIT_ORDER_RETRY_DELAY = 2;

  // Writes the row's state and fields; the default writes the database and
  // logs a failure.
  using RowWriter = std::function<void(const std::string& state, const Json& fields)>;

  // `right` is the trade's (for the dynamic take-profit's same-side count);
  // `settings` answers what the snapshot lacks. Everything given must
  // outlive the service.
  ExitService(IBBridge& ib, LocalDB& db, std::string signal_id, std::string right,
              std::optional<SettingsSnapshot> snapshot, const SettingsReader& settings, Clock& clock,
              RowWriter write_row = {});

  std::optional<broker::Contract> contract;
  double fill_price = 0.0;
  int fill_qty = 0;
  std::string oca_group;
  // Prices already on the row, answered before the settings (repair and
  // recovery re-place exits at the prices the trade had).
  std::optional<double> stored_tp_price;
  std::optional<double> stored_sl_price;
  // The last order sent (or found) for each side.
  broker::TradePtr tp_trade;
  broker::TradePtr sl_trade;

  // One pass: each enabled side not yet placed is sent and confirmed.
  void place(ExitPlacement& placed);
  // After a fill: a new group, then up to three passes, each after the first
  // resynchronising with the broker.
  ExitPlacement place_with_retry();
  // Marks placed the sides the broker already works in the trade's group;
  // false when the broker's working orders could not be read (a side not
  // found then may still be working).
  bool resync(ExitPlacement& placed);
  // Both exits seen working as one group at the broker.
  bool verify_group();
  // A close or a split runs on the trade: no exit may go out.
  bool closing_in_progress();

  std::optional<double> take_profit_price();
  std::optional<double> stop_loss_price();
  // (value, mode) of the take-profit with the dynamic rule applied.
  std::pair<double, std::string> effective_tp_settings();
  static std::string normalize_right(const std::string& right);

  // The working (not final) order with this id at the broker, or nullptr.
  static broker::TradePtr working_trade(IBBridge& ib, int order_id);

  // How long an exit about to be replaced is waited for after its cancel.
  static constexpr double CANCEL_CONFIRM_WAIT = 5.0;
  // What the connected broker says of an order whose cancel was sent.
  struct Ended {
    bool final = false;  // off the working list and Cancelled, ApiCancelled, Inactive or Filled
    bool sold = false;   // Filled, or some of it executed before it ended
    int executed = 0;    // contracts it sold
  };
  // Waits up to `seconds` for each order to end at the broker; by order id,
  // as last read. The bridge's cache takes a cancel as done when it is sent,
  // so only the connected broker's word counts.
  static std::map<int, Ended> await_ended(IBBridge& ib, Clock& clock, const std::vector<int>& order_ids,
                                          double seconds = CANCEL_CONFIRM_WAIT);

 private:
  Json _setting(const std::string& key, const Json& fallback = nullptr) const;
  int _count_losing_same_side_open_positions(double loss_threshold_pct);
  // (confirmed, rejected)
  std::pair<bool, bool> _confirm(const broker::TradePtr& trade, const std::string& label);
  void _write(const std::string& state, const Json& fields);

  IBBridge& _ib;
  LocalDB& _db;
  const std::string _signal_id;
  const std::string _right;
  const SettingsSnapshot _snap;
  const SettingsReader& _settings;
  Clock& _clock;
  RowWriter _write_row;
};

}  // namespace morvane
