#pragma once
// One campaign run's plan, drawn from a seed: a signal stream, a market path
// for the contracts it trades, and the faults laid over both. The draw uses
// only the engine's raw output (no standard distributions, whose results
// differ between libraries), so a seed replays the same run everywhere.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace morvane::test::campaign {

enum class FaultKind {
  drop_clients,          // every broker socket dropped; the bridge reconnects
  connectivity_loss,     // 1100 ... then 1101 / 1102 after `duration`
  freeze,                // the gateway stops answering for `duration`
  hang_requests,         // blocking requests of `detail` go unanswered for `duration`
  fail_requests,         // the next `count` requests of `detail` fail with `code`
  reject_entries,        // the next `count` orders are refused with `code`
  reject_exits,          // exits (reference suffix `detail`) refused with `code` for `duration`
  partial_fills,         // the next entry of several fills one at once, the rest after `duration`; lots of one meanwhile
  fill_races_cancel,     // working orders' cancels take `duration`; order #`count` fills meanwhile
  late_fill,             // the next entry fills only after `duration`, past its cancel
  position_lag,          // position reports trail fills by `duration`
  failed_position_reads, // the next `count` position reads fail
  position_reads_down,   // every position read fails for `duration`
  program_restart,       // the engine is torn down and rebuilt over the same file and exchange
  gateway_restart,       // every client dropped, connects refused for `duration`, orders kept
  // Drawn apart from the table, so they land where they mean to:
  resend_signal,         // the frame of signal `detail` comes again (`count` copies)
  signal_burst,          // the daily limit set one above today's trades, then one signal per contract at once
  position_burst,        // the open-position limit one above what is open, then three signals at once
  reentry_cancel,        // a manual re-entry on a held contract, cancelled during its slowed balance check
  // Broker reports and outages (drawn apart too, aimed at the orders of signal `detail`):
  duplicate_exec,        // the first execution of the order (`text`: "entry", "_tp", "_sl") again, `count` times
  corrected_exec,        // ... again as a correction, its exec id's last part one higher
  stale_status,          // an old status (`text`) of the order replayed `duration` after it Filled
  stop_limit_gap,        // a held contract's market gaps past its stop and its limit for `duration`
  relogin_outage,        // 1100 for `duration`, then 1102; connects refused for the first `count` s
  clock_jump,            // the wall clock jumps `duration` s, back below zero (the monotonic one never moves back)
  restart_resend,        // the program restarts, then the frame of signal `detail` comes again
  // The program and its user (drawn apart as well):
  program_crash,         // the program killed, not stopped, then started over the same file and exchange
  order_ids_reused,      // a program restart after which the broker hands out ids from `count` % of the highest used
  client_id_taken,       // a program restart while another client holds its client id, for `duration`
  user_in_window,        // a user in the broker's own window: `detail` cancel_sl, move_tp or close_all
  db_writes_fail,        // the trade database refuses the engine's writes with SQLite `code` for `duration`
  user_during_fault,     // the window's `detail` (close, edit_tp, edit_sl, split) while the broker is
                         // frozen (`count` 0) or its connectivity lost (1) for `duration`
  // The user's own orders in the broker's window (a stream of their own, every label):
  user_window_order,     // `detail` sell_part, far_sell or buy_more of `count` contracts, aimed at signal `text`'s trade
};

const char* fault_name(FaultKind kind);

struct Fault {
  double at = 0.0;  // seconds from the run's start
  FaultKind kind = FaultKind::drop_clients;
  double duration = 0.0;
  int count = 0;
  int code = 0;
  std::string text;
  std::string detail;
  bool data_lost = false;
  std::string describe() const;
};

struct SignalPlan {
  double at = 0.0;
  std::string id;
  int contract = 0;          // index into FaultSchedule::contracts
  double entry_price = 0.0;  // the signal's price (the entry's cap)
  int quantity = 1;
  std::string describe() const;
};

struct ContractPlan {
  double strike = 0.0;
  std::string right;
};

// A quote step of one contract.
struct QuotePoint {
  double at = 0.0;
  int contract = 0;
  double bid = 0.0;
  double ask = 0.0;
};

struct ScheduleOptions {
  double duration = 600.0;    // the faulted part of the run, virtual seconds
  int signals = 6;
  int faults = 10;
  double quote_step = 5.0;    // seconds between quote moves
  // Weigh the faults that race threads against each other (restarts,
  // disconnects, fills against cancels) up, for the ThreadSanitizer runs.
  bool concurrency_heavy = false;
  // The broker's misreports and outages and the program's and user's own
  // faults, drawn from streams of their own (the long label's runs).
  bool extra_faults = false;
  // With the extra streams: the wall clock stepped back, from a stream of its
  // own (off only to show that the plan around those steps stays the same).
  bool clock_steps_back = true;
};

struct FaultSchedule {
  std::uint64_t seed = 0;
  ScheduleOptions options;
  std::vector<ContractPlan> contracts;
  // Exit sides the run trades with (a user may trade without a stop, or without exits).
  bool tp_enabled = true;
  bool sl_enabled = true;
  // An account that may write options: an oversized SELL then stands (and
  // opens a short) where a plain account refuses it.
  bool uncovered_sells = false;
  std::vector<SignalPlan> signals;
  std::vector<QuotePoint> quotes;  // ordered by time
  std::vector<Fault> faults;       // ordered by time

  static FaultSchedule draw(std::uint64_t seed, const ScheduleOptions& options = {});
  // Last moment any fault is still acting.
  double faults_end() const;
  // Human-readable plan, one event a line, for a failing run's report.
  std::string describe() const;
};

// Portable draws over a 64-bit Mersenne Twister.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : _engine(seed) {}
  double unit();                            // [0, 1)
  double between(double lo, double hi);     // [lo, hi)
  int whole(int lo, int hi);                // [lo, hi]
  bool chance(double p) { return unit() < p; }

 private:
  std::mt19937_64 _engine;
};

}  // namespace morvane::test::campaign
