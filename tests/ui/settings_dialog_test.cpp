/*
 * Drives the settings dialog through its widgets against a real Settings store in a temporary
 * directory, then checks what the boxes show, what the store holds and what its file contains. The
 * usual path is seed(), open(), edits on the widgets, save() or a button click, and last the
 * dialog's result and the store. Questions that come up in modal boxes block save(), so whatever
 * answers them has to be in place before the call. A second fixture adds a loopback TLS server for
 * saves that change the selected strategies and so have to be accepted by a service first. A few
 * plain tests need no fixture: value coercion, half-day dates, the live confirmation and the login
 * entry text.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "common/atomic_file.h"
#include "foundation/config.h"
#include "foundation/settings.h"
#include "foundation/ssl_helper.h"
#include "support/fake_secret_store.h"
#include "support/gui_app.h"
#include "support/loopback_http_server.h"
#include "support/modal_driver.h"
#include "support/qt_wait.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "ui/dialogs/autostart.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/setup_wizard.h"
#include "ui/dialogs/strategy_submit_worker.h"

namespace morvane::ui {
namespace {

// Has to be absolute: entry_text() returns an empty string for a relative path. The login entry
// tests expect it in quotes on the Exec line.
constexpr const char* PROGRAM = "/opt/morvane/bin/morvane";

// An unreadable file gives "<missing>" instead of an empty string, so a before/after comparison
// also notices a file that appears or vanishes.
std::string read_text(const std::string& path) {
  std::string out;
  return read_file(path, out) ? out : std::string("<missing>");
}

// Runs `act` on the next live-switch confirmation that comes up, while the
// returned watcher lives.
std::unique_ptr<QTimer> on_live_confirm(std::function<void(LiveSwitchConfirmDialog&)> act) {
  // The caller has to keep the returned timer in a variable until save() is back, since a
  // discarded result deletes the timer at once and nobody would answer the dialog. Polling works
  // because a modal dialog runs its own event loop, in which the timer still fires.
  auto timer = std::make_unique<QTimer>();
  QTimer* t = timer.get();
  t->setInterval(5);
  // `act` is copied into the slot because the parameter is gone once this function returns. The
  // timer is also the context object of the connection, so the slot cannot run after the timer is
  // deleted. Whatever `act` itself captures by reference must outlive the timer.
  QObject::connect(t, &QTimer::timeout, t, [t, act] {
    if (auto* d = qobject_cast<LiveSwitchConfirmDialog*>(QApplication::activeModalWidget())) {
      // Stopped before `act` runs, so a later tick cannot act on the same dialog a second time.
      t->stop();
      act(*d);
    }
  });
  t->start();
  return timer;
}

// Base of the tests that need a store. Members are built in the order declared and destroyed in
// reverse, so `app` and `secrets` exist before the store and outlive it. The dialogs are locals of
// the test bodies and are gone before any member is destroyed.
class SettingsDialogTest : public ::testing::Test {
 protected:
  test::GuiApp app;
  test::FakeSecretStore secrets;
  std::string dir = test::make_temp_dir("settings-dialog");
  // The last path part is not created here, so the first login entry written has to create its own
  // directory.
  std::string autostart_dir = test::make_temp_dir("autostart") + "/autostart";
  // Held by pointer so that table tests can swap in an empty store for each case. After such a
  // swap `dir` still names the first directory, while file() follows the current store.
  std::unique_ptr<Settings> store = std::make_unique<Settings>(dir, secrets);
  // Owns the services whose raw pointers go into the dialog options. The unique_ptr elements keep
  // those pointers valid when the vector grows, and `mutable` lets the const option builders add
  // to it.
  mutable std::vector<std::unique_ptr<StrategySelection>> selections;

  // A strategy selection service for one dialog; it lives as long as the test.
  const StrategySelection* selection(StrategySelection::Options so) const {
    // Bound to the store that is current at this call, so a test that replaces `store` has to do
    // so before it calls open() or options().
    selections.push_back(std::make_unique<StrategySelection>(*store, std::move(so)));
    return selections.back().get();
  }
  SettingsDialog::Options options() const {
    SettingsDialog::Options o;
    o.strategy_selection = selection({.service_base = "wss://localhost:9"});  // never reached unless a test says so
    o.program_path = PROGRAM;
    // Keeps the tests away from the login entries of the account that runs them.
    o.autostart_dir = autostart_dir;
    return o;
  }
  // Each call builds a new dialog with a new selection service, so it loads from the store again
  // and knows nothing of edits left in an earlier dialog.
  std::unique_ptr<SettingsDialog> open() { return std::make_unique<SettingsDialog>(*store, options()); }

  // Stores `values` and writes the file, so a later write shows.
  void seed(const Json& values) {
    // A failed ASSERT leaves seed() and not the test that called it. The flush right after means
    // that no write is pending when the dialog opens, so a pending save seen later comes from the
    // dialog.
    ASSERT_TRUE(store->set_many(values));
    store->flush();
  }
  // Reads the disk and not the store's memory, so a value that was set but not flushed does not
  // show here.
  std::string file() const { return read_text(store->file_path()); }
  std::string entry() const { return autostart_dir + "/" + autostart::ENTRY_FILE_NAME; }
};

// Returns void so that a handler can leave with `return click(...)`.
void click(QAbstractButton* b) { b->click(); }

// --- frame and loading ----------------------------------------------------------------

TEST_F(SettingsDialogTest, TheWizardAndTheDialogOfferOneRangePerKeyAndLoadIntoIt) {
  // All three values lie outside their boxes: 30 is over the maximum of 20, 500 is over 100 and 0
  // is under 1. The other two keys of the table are left unset and load from the store's own
  // values.
  seed(Json{{"max_open_positions", 30}, {"default_quantity", 500}, {"ib_client_id", 0}});
  auto d = open();
  SetupWizard w(*store);
  struct Case {
    const char* key;
    QSpinBox* dialog;
    QSpinBox* wizard;
  } cases[] = {{"max_open_positions", d->max_open_spin(), w.max_open_spin()},
               {"max_daily_trades", d->max_daily_spin(), w.max_daily_spin()},
               {"default_quantity", d->quantity_spin(), w.quantity_spin()},
               {"ib_port", d->port_spin(), w.port_spin()},
               {"ib_client_id", d->client_id_spin(), w.client_id_spin()}};
  for (const auto& c : cases) {
    // The configuration is the one source of the bounds. A limit typed into only one of the two
    // windows would fail here with the key as the message.
    const auto range = config::field_range(c.key);
    EXPECT_EQ(c.dialog->minimum(), range.lo) << c.key;
    EXPECT_EQ(c.dialog->maximum(), range.hi) << c.key;
    EXPECT_EQ(c.wizard->minimum(), range.lo) << c.key;
    EXPECT_EQ(c.wizard->maximum(), range.hi) << c.key;
    // Equal bounds alone would not show that both windows read the same key, so the loaded values
    // are compared as well.
    EXPECT_EQ(c.wizard->value(), c.dialog->value()) << c.key;
  }
  EXPECT_EQ(d->max_open_spin()->value(), 20);
  EXPECT_EQ(d->quantity_spin()->value(), 100);
  EXPECT_EQ(d->client_id_spin()->value(), 1);
  // A mistyped key throws instead of handing back some range that a box would then silently use.
  EXPECT_THROW(config::field_range("no_such_key"), std::out_of_range);
}

// Nothing is seeded, so the values below are the defaults as the boxes show them. Filling widgets
// also changes them, and the last two checks prove that this neither schedules a write nor creates
// the file.
TEST_F(SettingsDialogTest, AFreshStoreShowsTheDefaultsAndLoadingWritesNothing) {
  auto d = open();
  EXPECT_EQ(d->windowTitle(), "Settings");
  EXPECT_EQ(d->minimumSize(), QSize(440, 380));
  EXPECT_EQ(d->size(), QSize(720, 600));
  EXPECT_TRUE(d->isModal());
  // An ASSERT, because the loop below reads five tab titles by index.
  ASSERT_EQ(d->tabs()->count(), 5);
  const char* tabs[] = {"Trading", "Safety", "IB Connection", "Interface", "Advanced"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->tabs()->tabText(i), tabs[i]);
  EXPECT_EQ(d->reset_button()->text(), "Reset to Defaults");

  EXPECT_EQ(d->quantity_spin()->value(), 1);
  EXPECT_EQ(d->entry_cap_combo()->currentText(), "Use signal's suggested price");
  // text() is compared where the display matters: it includes decimals, suffixes and special
  // texts, such as "120 min" or "Auto-detect", which value() would not show.
  EXPECT_EQ(d->entry_cap_price_spin()->text(), "3.00");
  EXPECT_FALSE(d->entry_cap_price_spin()->isEnabled());
  EXPECT_EQ(d->entry_timeout_spin()->value(), 120);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(d->strategy_box(i)->isChecked());
  EXPECT_EQ(d->max_open_spin()->value(), 20);  // the store's 30, narrowed by the box
  EXPECT_EQ(d->max_daily_spin()->value(), 100);
  EXPECT_EQ(d->max_age_spin()->value(), 120);
  EXPECT_TRUE(d->auto_close_box()->isChecked());
  EXPECT_EQ(d->auto_close_minutes_spin()->value(), 15);
  EXPECT_EQ(d->half_day_edit()->toPlainText(), "2026-11-27\n2026-12-24");
  EXPECT_EQ(d->mode_combo()->currentText(), "Paper Trading");
  EXPECT_EQ(d->port_spin()->text(), "Auto-detect");
  EXPECT_EQ(d->client_id_spin()->value(), 10);
  EXPECT_TRUE(d->sound_box()->isChecked());
  EXPECT_EQ(d->volume_spin()->value(), 95);
  EXPECT_TRUE(d->tray_box()->isChecked());
  EXPECT_FALSE(d->auto_start_box()->isChecked());
  EXPECT_EQ(d->auto_start_box()->text(), "Start with Windows");
  EXPECT_TRUE(d->restart_box()->isChecked());
  EXPECT_EQ(d->restart_hour_spin()->value(), 18);
  EXPECT_EQ(d->restart_minute_spin()->value(), 0);
  EXPECT_EQ(d->restart_deadline_spin()->text(), "120 min");
  EXPECT_TRUE(d->feature_box(0)->isChecked());
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(d->feature_box(i)->isChecked());

  // The editor opens on the regular global view with the store's values.
  EXPECT_EQ(d->current_session(), "regular");
  EXPECT_EQ(d->current_scope(), GLOBAL_SCOPE);
  // isHidden() is used because the dialog is never shown here: isVisible() would be false for all
  // its children, while isHidden() is true just for those hidden on purpose.
  EXPECT_TRUE(d->premarket_switch()->isHidden());
  EXPECT_TRUE(d->use_custom_box()->isHidden());
  EXPECT_TRUE(d->tp_enabled_box()->isChecked());
  EXPECT_EQ(d->tp_value_spin()->text(), "5.00");
  EXPECT_TRUE(d->dynamic_box()->isEnabled());
  // Greyed because the dynamic box is not ticked, although that box itself can be used.
  EXPECT_FALSE(d->dynamic_threshold_spin()->isEnabled());
  EXPECT_FALSE(d->sl_enabled_box()->isChecked());
  EXPECT_FALSE(d->sl_value_spin()->isEnabled());
  EXPECT_EQ(d->sl_value_spin()->text(), "100.00");

  EXPECT_FALSE(store->save_pending());
  EXPECT_FALSE(std::filesystem::exists(store->file_path()));
}

TEST_F(SettingsDialogTest, StoredValuesOfWrongTypeOrOutOfRangeLoadClamped) {
  struct Case {
    Json stored;
    std::function<void(SettingsDialog&)> check;
  };
  // Text that is no number falls back: "soon" gives 180, which is not the 120 of a fresh store.
  // Numbers are brought into the box's range instead: 5 becomes 10, and "9000.7" ends at 7200.
  const std::vector<Case> cases = {
      {{{"entry_timeout_seconds", "soon"}}, [](SettingsDialog& d) { EXPECT_EQ(d.entry_timeout_spin()->value(), 180); }},
      {{{"entry_timeout_seconds", 5}}, [](SettingsDialog& d) { EXPECT_EQ(d.entry_timeout_spin()->value(), 10); }},
      {{{"entry_timeout_seconds", "9000.7"}}, [](SettingsDialog& d) { EXPECT_EQ(d.entry_timeout_spin()->value(), 7200); }},
      {{{"max_open_positions", 30}}, [](SettingsDialog& d) { EXPECT_EQ(d.max_open_spin()->value(), 20); }},
      {{{"ib_mode", "PAPER"}}, [](SettingsDialog& d) { EXPECT_EQ(d.mode_combo()->currentIndex(), 0); }},
      {{{"ib_mode", ""}}, [](SettingsDialog& d) { EXPECT_EQ(d.mode_combo()->currentText(), "Live Trading"); }},
      {{{"entry_cap_mode", "bogus"}, {"entry_cap_custom_price", 4.5}},
       [](SettingsDialog& d) {
         // An unknown mode selects the first entry, yet the stored price is still loaded, so it is
         // there if the user switches to the custom mode.
         EXPECT_EQ(d.entry_cap_combo()->currentIndex(), 0);
         EXPECT_FALSE(d.entry_cap_price_spin()->isEnabled());
         EXPECT_EQ(d.entry_cap_price_spin()->text(), "4.50");
       }},
      {{{"entry_cap_mode", "custom"}, {"entry_cap_custom_price", 0}},
       [](SettingsDialog& d) {
         // A stored price of 0 is replaced by the fallback of 3.00 and not by the box's minimum;
         // the box does take lower prices, such as the 2.35 used further down.
         EXPECT_EQ(d.entry_cap_combo()->currentIndex(), 1);
         EXPECT_TRUE(d.entry_cap_price_spin()->isEnabled());
         EXPECT_EQ(d.entry_cap_price_spin()->text(), "3.00");
       }},
      {{{"entry_cap_custom_price", "cheap"}}, [](SettingsDialog& d) { EXPECT_EQ(d.entry_cap_price_spin()->text(), "3.00"); }},
      {{{"selected_strategies", " alpha_2 , ,alpha_5,beta"}},
       [](SettingsDialog& d) {
         // The text is split at commas, trimmed, and freed of empty and unknown names. alpha_2 and
         // alpha_5 remain, and since boxes count from 0 they are at 1 and 4.
         for (int i = 0; i < 7; ++i) EXPECT_EQ(d.strategy_box(i)->isChecked(), i == 1 || i == 4) << i;
       }},
      {{{"half_day_holidays", Json::array({"2026-12-24", "2026-7-3", "junk"})}},
       [](SettingsDialog& d) { EXPECT_EQ(d.half_day_edit()->toPlainText(), "2026-07-03\n2026-12-24"); }},
      {{{"half_day_holidays", ""}}, [](SettingsDialog& d) { EXPECT_EQ(d.half_day_edit()->toPlainText(), ""); }},
      {{{"daily_restart_enabled", "off"}, {"sound_enabled", 0}},
       [](SettingsDialog& d) {
         // The text "off" and the number 0 both read as false, and the fields that depend on those
         // two switches are greyed already on loading.
         EXPECT_FALSE(d.restart_hour_spin()->isEnabled());
         EXPECT_FALSE(d.restart_deadline_spin()->isEnabled());
         EXPECT_FALSE(d.volume_spin()->isEnabled());
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].stored.dump());
    // A new store in a new directory for each case, so that no key of the case before remains. The
    // dialog of that case has been destroyed at the end of its loop pass.
    store = std::make_unique<Settings>(test::make_temp_dir("load"), secrets);
    seed(cases[i].stored);
    const std::string before = file();
    auto d = open();
    cases[i].check(*d);
    EXPECT_FALSE(store->save_pending());
    // The corrected value lives in the widget alone. Opening the dialog must not rewrite a stored
    // value the user has not saved.
    EXPECT_EQ(file(), before);
  }
}

// The coercion helpers are static and work without a dialog, which is why this test has no fixture
// and no application object.
TEST(SettingsDialogCoercion, ReadsBooleansWholeNumbersAndDecimals) {
  struct B {
    Json v;
    bool fallback, want;
  };
  // Text is trimmed and compared without regard to case, so " YES " is true. Numbers count as true
  // unless they are zero. Unknown words, the empty string and null return the fallback.
  for (const B& c : std::vector<B>{{true, false, true},   {" YES ", false, true}, {"off", true, false},
                                   {"maybe", true, true}, {"", true, true},       {2, false, true},
                                   {0.0, true, false},    {nullptr, true, true},  {Json::array(), false, false}})
    EXPECT_EQ(SettingsDialog::as_bool(c.v, c.fallback), c.want) << c.v.dump();
  struct I {
    Json v;
    long long want;
  };
  // The fallback is 7 and the range 1 to 50. Fractions are cut off before clamping: "12.7" gives
  // 12, and -3.9 ends at the lower bound 1. The huge 1e30 ends at 50 without overflowing, while
  // "nan" counts as no number and gives 7.
  for (const I& c : std::vector<I>{{"12.7", 12}, {-3.9, 1}, {"x", 7}, {nullptr, 7}, {1e30, 50}, {"nan", 7}, {" +9 ", 9}})
    EXPECT_EQ(SettingsDialog::as_int(c.v, 7, 1, 50), c.want) << c.v.dump();
  struct F {
    Json v;
    double want;
  };
  // The fallback is 3.0 and the range 0.5 to 10.0. Unlike "nan" for whole numbers, "inf" is a
  // usable value here and is clamped to the upper bound.
  for (const F& c : std::vector<F>{{"2.5", 2.5}, {"abc", 3.0}, {-1, 0.5}, {1e9, 10.0}, {"inf", 10.0}})
    EXPECT_DOUBLE_EQ(SettingsDialog::as_float(c.v, 3.0, 0.5, 10.0), c.want) << c.v.dump();
}

// The rules have to follow the change signals of the widgets, without a reload or a save between
// the steps. The steps build on each other, so their order matters.
TEST_F(SettingsDialogTest, EnableRulesReactAtOnce) {
  auto d = open();
  d->sound_box()->setChecked(false);
  EXPECT_FALSE(d->volume_spin()->isEnabled());
  d->sound_box()->setChecked(true);
  EXPECT_TRUE(d->volume_spin()->isEnabled());
  d->auto_close_box()->setChecked(false);
  EXPECT_FALSE(d->auto_close_minutes_spin()->isEnabled());
  d->restart_box()->setChecked(false);
  EXPECT_FALSE(d->restart_hour_spin()->isEnabled());
  EXPECT_FALSE(d->restart_minute_spin()->isEnabled());
  EXPECT_FALSE(d->restart_deadline_spin()->isEnabled());
  d->entry_cap_combo()->setCurrentIndex(1);
  EXPECT_TRUE(d->entry_cap_price_spin()->isEnabled());

  d->dynamic_box()->setChecked(true);
  // Needs three things at once: take profit on, its mode in percent, and the dynamic box ticked.
  // The next steps take away the mode and then the take profit.
  EXPECT_TRUE(d->dynamic_max_spin()->isEnabled());
  d->tp_mode_combo()->setCurrentIndex(1);  // "$": no dynamic TP
  EXPECT_FALSE(d->dynamic_box()->isEnabled());
  EXPECT_FALSE(d->dynamic_max_spin()->isEnabled());
  EXPECT_EQ(d->tp_unit_label()->text(), "$");
  d->tp_mode_combo()->setCurrentIndex(0);
  EXPECT_TRUE(d->dynamic_box()->isEnabled());
  EXPECT_EQ(d->tp_unit_label()->text(), "%");
  d->tp_enabled_box()->setChecked(false);
  EXPECT_FALSE(d->tp_value_spin()->isEnabled());
  EXPECT_FALSE(d->dynamic_box()->isEnabled());
  d->sl_enabled_box()->setChecked(true);
  EXPECT_TRUE(d->sl_value_spin()->isEnabled());
  d->sl_mode_combo()->setCurrentIndex(1);
  EXPECT_EQ(d->sl_unit_label()->text(), "$");
  // None of the changes above may reach the store before save().
  EXPECT_FALSE(store->save_pending());
}

// --- scoped editor ---------------------------------------------------------------------

TEST_F(SettingsDialogTest, EditsStayWithTheirScopeAndBorrowedValuesAreNeverWritten) {
  // alpha_3 starts with custom values in both sessions so that both can be switched off below. The
  // pre-market switch is on, so its session can be edited.
  seed({{"selected_strategies", {"alpha_1"}},
        {"strategy_settings", {{"alpha_3", {{"use_custom", true}, {"tp_value", 33.0}, {"premarket_use_custom", true}}}}},
        {"premarket_settings_enabled", true}});
  auto d = open();

  // The scope list has the global view at 0 and alpha_n at n, while strategy_box() counts from 0.
  // So alpha_1 is index 1 here but box 0 further down.
  d->scope_combo()->setCurrentIndex(1);  // alpha_1, no values of its own yet
  EXPECT_FALSE(d->use_custom_box()->isHidden());
  EXPECT_EQ(d->use_custom_box()->text(), "Use custom TP/SL settings for this strategy");
  EXPECT_TRUE(d->use_custom_box()->isEnabled());
  EXPECT_FALSE(d->tp_enabled_box()->isEnabled());
  EXPECT_FALSE(d->sl_enabled_box()->isEnabled());
  d->use_custom_box()->setChecked(true);
  EXPECT_TRUE(d->tp_enabled_box()->isEnabled());
  EXPECT_EQ(d->tp_value_spin()->text(), "5.00");  // starts from the global values
  d->tp_value_spin()->setValue(40.0);
  // Changing the scope first puts the shown values into the map of the scope being left and then
  // loads the new one. That is how the 40 stays with alpha_1 while the global view still shows
  // 5.00.
  d->scope_combo()->setCurrentIndex(0);
  EXPECT_EQ(d->tp_value_spin()->text(), "5.00");
  d->scope_combo()->setCurrentIndex(1);
  EXPECT_EQ(d->tp_value_spin()->text(), "40.00");

  // Looking at a scope must not create an entry for it. alpha_2 shows the global 5.00 without
  // owning it, which the check after the save confirms.
  d->scope_combo()->setCurrentIndex(2);  // alpha_2 borrows, greyed
  EXPECT_EQ(d->tp_value_spin()->text(), "5.00");
  for (QWidget* w : std::initializer_list<QWidget*>{d->tp_enabled_box(), d->tp_mode_combo(), d->tp_value_spin(),
                                                     d->dynamic_box(), d->sl_enabled_box(), d->sl_value_spin()})
    EXPECT_FALSE(w->isEnabled());

  d->scope_combo()->setCurrentIndex(3);  // alpha_3: untick in both sessions
  EXPECT_TRUE(d->use_custom_box()->isChecked());
  EXPECT_EQ(d->tp_value_spin()->text(), "33.00");
  // The regular and the pre-market set each have their own flag. The entry disappears on saving
  // because both are cleared here.
  d->use_custom_box()->setChecked(false);
  d->session_combo()->setCurrentIndex(1);
  EXPECT_EQ(d->use_custom_box()->text(), "Use custom PRE-MARKET TP for this strategy");
  EXPECT_TRUE(d->use_custom_box()->isChecked());
  d->use_custom_box()->setChecked(false);
  d->session_combo()->setCurrentIndex(0);

  // Leaves alpha_1 as the selection, the same as stored. An unchanged selection needs no request,
  // so save() finishes at once although the service address is out of reach.
  d->strategy_box(0)->setChecked(true);
  d->save();
  ASSERT_EQ(d->result(), QDialog::Accepted);
  const Json saved = store->get("strategy_settings");
  ASSERT_TRUE(saved.contains("alpha_1")) << saved.dump();
  EXPECT_EQ(saved["alpha_1"]["tp_value"], 40.0);
  EXPECT_EQ(saved["alpha_1"]["use_custom"], true);
  EXPECT_EQ(saved["alpha_1"]["premarket_use_custom"], false);
  // One edited value is enough to store the entry with its full set of keys; the untouched ones
  // are filled in.
  EXPECT_EQ(saved["alpha_1"].size(), strategy_override_defaults().size());
  EXPECT_FALSE(saved.contains("alpha_2"));
  EXPECT_FALSE(saved.contains("alpha_3"));
}

// Turning the switch on for the first time copies the regular take profit into the pre-market set.
// With the stored flag already true no copy is made, and the set keeps its own value, here the
// default of 5.00.
TEST_F(SettingsDialogTest, ThePreMarketSetIsSeededOncePerOpeningAndItsStopLossIsTheRegularOne) {
  struct Case {
    bool seeded;
    const char* shown;
  };
  for (const Case c : {Case{false, "14.00"}, Case{true, "5.00"}}) {
    SCOPED_TRACE(c.seeded);
    store = std::make_unique<Settings>(test::make_temp_dir("seed"), secrets);
    // The stored 12.0 differs from the 14.0 typed below, so the test can tell whether the copy
    // takes the stored value or the unsaved edit.
    seed({{"tp_value", 12.0},
          {"premarket_seeded", c.seeded},
          {"sl_enabled", true},
          {"sl_mode", "$"},
          {"sl_value", 4.25},
          {"selected_strategies", {"alpha_1"}}});
    auto d = open();
    d->tp_value_spin()->setValue(14.0);  // an edit of this opening counts
    d->session_combo()->setCurrentIndex(1);
    EXPECT_FALSE(d->premarket_switch()->isHidden());
    EXPECT_FALSE(d->premarket_note()->isHidden());
    EXPECT_FALSE(d->tp_enabled_box()->isEnabled());  // switch off: all greyed
    d->premarket_switch()->setChecked(true);
    // True in both cases: either the copy has just been made or the stored flag said it was made
    // before.
    EXPECT_TRUE(d->premarket_seeded_session());
    EXPECT_EQ(d->tp_value_spin()->text(), c.shown);
    EXPECT_TRUE(d->tp_enabled_box()->isEnabled());
    EXPECT_EQ(d->sl_value_spin()->text(), "4.25");
    EXPECT_EQ(d->sl_unit_label()->text(), "$");
    // Pre-market has no stop loss of its own. It shows the regular 4.25 in "$", and the boxes stay
    // greyed even with the switch on.
    for (QWidget* w : std::initializer_list<QWidget*>{d->sl_enabled_box(), d->sl_mode_combo(), d->sl_value_spin()})
      EXPECT_FALSE(w->isEnabled());
    // Off again before saving: the seeded values stay, the flag does not.
    d->premarket_switch()->setChecked(false);
    d->strategy_box(0)->setChecked(true);
    d->save();
    ASSERT_EQ(d->result(), QDialog::Accepted);
    // The flag keeps its stored value because the switch was off at the time of saving. In the
    // first case a later opening would therefore copy the regular values again, over the 14.0
    // stored here.
    EXPECT_EQ(store->get("premarket_seeded"), c.seeded);
    EXPECT_EQ(store->get("premarket_settings_enabled"), false);
    EXPECT_EQ(store->get("premarket_tp_value"), c.seeded ? 5.0 : 14.0);
    EXPECT_EQ(store->get("tp_value"), 14.0);
  }
}

// Regular and pre-market overrides are kept in two separate maps while the dialog is open and are
// merged into one entry per strategy on saving.
TEST_F(SettingsDialogTest, APreMarketStrategyEditsOnlyItsOwnSetWhileTheSwitchIsOn) {
  seed({{"premarket_settings_enabled", true}, {"selected_strategies", {"alpha_5"}}});
  auto d = open();
  d->session_combo()->setCurrentIndex(1);
  d->scope_combo()->setCurrentIndex(5);  // alpha_5
  EXPECT_TRUE(d->use_custom_box()->isEnabled());
  EXPECT_FALSE(d->tp_enabled_box()->isEnabled());
  d->use_custom_box()->setChecked(true);
  EXPECT_TRUE(d->tp_enabled_box()->isEnabled());
  d->tp_value_spin()->setValue(8.0);
  d->scope_combo()->setCurrentIndex(0);  // flushes alpha_5's pre-market set
  EXPECT_EQ(d->premarket_tp_data()["alpha_5"]["tp_value"], 8.0);
  // The edit must not leak into the regular map, or saving would turn on a regular override nobody
  // asked for.
  EXPECT_FALSE(d->strategy_tp_sl_data().contains("alpha_5"));
  d->scope_combo()->setCurrentIndex(5);
  d->tp_value_spin()->setValue(9.0);
  d->premarket_switch()->setChecked(false);  // drops the unflushed 9
  EXPECT_FALSE(d->use_custom_box()->isEnabled());
  EXPECT_FALSE(d->tp_enabled_box()->isEnabled());
  // Flipping the switch reloads the view from the map, which still has the 8 from the last change
  // of scope.
  EXPECT_EQ(d->tp_value_spin()->text(), "8.00");
  d->premarket_switch()->setChecked(true);
  d->strategy_box(4)->setChecked(true);
  d->save();
  ASSERT_EQ(d->result(), QDialog::Accepted);
  // The merged entry needs both halves. The pre-market half has the edit, and the regular half is
  // filled with defaults and marked as not in use, so its 30.0 has no effect.
  const Json saved = store->get("strategy_settings")["alpha_5"];
  EXPECT_EQ(saved["use_custom"], false);
  EXPECT_EQ(saved["premarket_use_custom"], true);
  EXPECT_EQ(saved["premarket_tp_value"], 8.0);
  EXPECT_EQ(saved["tp_value"], 30.0);  // nothing regular of its own: the entry's default
}

// Stored overrides go into the map as they are and meet the limits of the boxes only when their
// view is shown. Validation therefore has to read the map and not rely on those limits.
TEST_F(SettingsDialogTest, AStoredZeroStaysInTheMapUntilItsViewIsShown) {
  seed({{"strategy_settings", {{"alpha_4", {{"use_custom", true}, {"tp_value", 0}}}}},
        {"selected_strategies", {"alpha_4"}}});
  const std::string before = file();
  auto d = open();
  EXPECT_EQ(d->strategy_tp_sl_data()["alpha_4"]["tp_value"], 0.0);
  d->strategy_box(3)->setChecked(true);
  // Armed before save(), because the message box blocks the call until something answers it.
  test::ModalDriver driver;
  driver.answer(QMessageBox::Ok).arm();
  d->save();
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Invalid Take Profit");
  EXPECT_EQ(driver.boxes()[0].text, "alpha_4: TP value must be > 0.");
  EXPECT_EQ(file(), before);
  // Showing the scope puts the 0 into a box whose minimum is 0.01. Leaving it again writes that
  // 0.01 back into the map, so the zero is gone without any typing.
  d->scope_combo()->setCurrentIndex(4);
  EXPECT_EQ(d->tp_value_spin()->text(), "0.01");
  d->scope_combo()->setCurrentIndex(0);
  EXPECT_DOUBLE_EQ(d->strategy_tp_sl_data()["alpha_4"]["tp_value"].get<double>(), 0.01);
}

TEST_F(SettingsDialogTest, StoredZerosFailTheirStrategyChecks) {
  struct Case {
    Json entry;
    bool premarket_switch;
    const char* title;
    const char* text;
  };
  // Without a title a case expects no message and an accepted save. The last two have the same
  // zero and differ only in the switch.
  const Case cases[] = {
      {{{"use_custom", true}, {"sl_enabled", true}, {"sl_value", 0}}, false, "Invalid Stop Loss",
       "alpha_7: SL value must be > 0 when enabled."},
      {{{"premarket_use_custom", true}, {"premarket_tp_value", 0}}, true, "Invalid Pre-Market TP",
       "alpha_7: pre-market TP value must be > 0."},
      // The pre-market set is checked only while the switch is on.
      {{{"premarket_use_custom", true}, {"premarket_tp_value", 0}}, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    // The accepted case writes to its store, so the cases cannot share one.
    store = std::make_unique<Settings>(test::make_temp_dir("zeros"), secrets);
    seed({{"strategy_settings", {{"alpha_7", c.entry}}},
          {"premarket_settings_enabled", c.premarket_switch},
          {"selected_strategies", {"alpha_7"}}});
    auto d = open();
    test::ModalDriver driver;
    driver.answer(QMessageBox::Ok).arm();
    d->save();
    if (!c.title) {
      EXPECT_TRUE(driver.boxes().empty());
      EXPECT_EQ(d->result(), QDialog::Accepted);
      continue;
    }
    ASSERT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(driver.boxes()[0].title, c.title);
    EXPECT_EQ(driver.boxes()[0].text, c.text);
  }
}

// --- save ---------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, EachValidationStopsWithItsTitleAndTextAndStoresNothing) {
  struct Case {
    const char* title;
    const char* text;
    std::function<void(SettingsDialog&)> setup;
  };
  // The boxes themselves accept these values, a step of 0 for instance, so it is save() that has
  // to refuse them. The texts differ in wording between the global, pre-market and strategy checks
  // and are compared to the letter.
  const std::vector<Case> cases = {
      {"Invalid Dynamic TP", "Global: Dynamic TP step % must be greater than 0.",
       [](SettingsDialog& d) {
         d.dynamic_box()->setChecked(true);
         d.dynamic_step_spin()->setValue(0);
       }},
      {"Invalid Dynamic TP", "Global: Dynamic TP max % must be greater than 0.",
       [](SettingsDialog& d) {
         d.dynamic_box()->setChecked(true);
         d.dynamic_max_spin()->setValue(0);
       }},
      {"Invalid Dynamic TP", "Global: Dynamic TP max % cannot be lower than base TP %.",
       [](SettingsDialog& d) {
         // The base take profit is the default 5.00, so a maximum of 4 lies below it.
         d.dynamic_box()->setChecked(true);
         d.dynamic_max_spin()->setValue(4);
       }},
      {"Invalid Pre-Market Dynamic TP", "Pre-market: Dynamic TP step % must be > 0.",
       [](SettingsDialog& d) {
         d.session_combo()->setCurrentIndex(1);
         d.premarket_switch()->setChecked(true);
         d.dynamic_box()->setChecked(true);
         d.dynamic_step_spin()->setValue(0);
       }},
      {"Invalid Pre-Market Dynamic TP", "Pre-market: Dynamic TP max % cannot be lower than base TP %.",
       [](SettingsDialog& d) {
         // The pre-market set starts as a copy of the regular one when the switch goes on, so its
         // base is 5.00 and a maximum of 2 is too low.
         d.session_combo()->setCurrentIndex(1);
         d.premarket_switch()->setChecked(true);
         d.dynamic_box()->setChecked(true);
         d.dynamic_max_spin()->setValue(2);
       }},
      {"Invalid Dynamic TP", "alpha_6: Dynamic TP step % must be > 0.",
       [](SettingsDialog& d) {
         d.scope_combo()->setCurrentIndex(6);
         d.use_custom_box()->setChecked(true);
         d.dynamic_box()->setChecked(true);
         d.dynamic_step_spin()->setValue(0);
       }},
      {"Invalid Pre-Market Dynamic TP", "alpha_2: pre-market dynamic max % cannot be lower than base TP %.",
       [](SettingsDialog& d) {
         // Here the base is raised and the maximum left alone. The 70 has to stay above the
         // maximum that a new override starts with, or the case would stop failing.
         d.session_combo()->setCurrentIndex(1);
         d.premarket_switch()->setChecked(true);
         d.scope_combo()->setCurrentIndex(2);
         d.use_custom_box()->setChecked(true);
         d.dynamic_box()->setChecked(true);
         d.tp_value_spin()->setValue(70);
       }},
      {"Strategy Required", "You must select at least one strategy to follow.",
       [](SettingsDialog& d) { d.strategy_box(0)->setChecked(false); }},
  };
  // One store serves all the cases, which works because a refused save leaves it untouched; each
  // pass still opens its own dialog.
  seed({{"selected_strategies", {"alpha_1"}}});
  const std::string before = file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = open();
    c.setup(*d);
    test::ModalDriver driver;
    driver.answer(QMessageBox::Ok).arm();
    d->save();
    // Exactly one box: the first failed check ends the save, so no further message and no stored
    // value may follow.
    ASSERT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(driver.boxes()[0].title, c.title);
    EXPECT_EQ(driver.boxes()[0].text, c.text);
    EXPECT_NE(d->result(), QDialog::Accepted);
    EXPECT_FALSE(store->save_pending());
    EXPECT_EQ(file(), before);
  }
  // The same maximum with TP in "$" has no dynamic TP to check.
  auto d = open();
  // A maximum of 4 failed above against the base of 5.00. In "$" mode it passes, and the ticked
  // dynamic box is stored as off.
  d->dynamic_box()->setChecked(true);
  d->dynamic_max_spin()->setValue(4);
  d->tp_mode_combo()->setCurrentIndex(1);
  d->save();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(store->get("dynamic_tp_enabled"), false);
}

TEST_F(SettingsDialogTest, AWideStopLossAsksAtItsBounds) {
  struct Case {
    int mode;
    double value;
    const char* text;  // nullptr: no question
  };
  // Mode 0 is percent and mode 1 is dollars. The percent question starts at the bound itself, so
  // 90.0 asks and 89.99 does not. The dollar question starts above it, so 50.0 passes and 50.01
  // asks.
  const Case cases[] = {
      {0, 90.0,
       "Global stop loss is set to 90.0% — this means you'd lose\nup to 90.0% of your entry price before the SL "
       "triggers.\n\nAre you sure this is correct?"},
      {0, 89.99, nullptr},
      {1, 50.0, nullptr},
      {1, 50.01,
       "Global stop loss is set to $50.01 below entry price.\nFor typical SPXW options ($1-$10), this may provide "
       "very little protection.\n\nAre you sure this is correct?"},
  };
  for (const Case& c : cases) {
    for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
      SCOPED_TRACE(std::to_string(c.value) + (answer == QMessageBox::Yes ? " yes" : " no"));
      store = std::make_unique<Settings>(test::make_temp_dir("sl"), secrets);
      seed({{"selected_strategies", {"alpha_1"}}});
      const std::string before = file();
      auto d = open();
      d->sl_enabled_box()->setChecked(true);
      d->sl_mode_combo()->setCurrentIndex(c.mode);
      d->sl_value_spin()->setValue(c.value);
      test::ModalDriver driver;
      driver.answer(answer).arm();
      d->save();
      if (!c.text) {
        EXPECT_TRUE(driver.boxes().empty());
        EXPECT_EQ(d->result(), QDialog::Accepted);
        // No question came up, so the second answer would only repeat the same run.
        break;
      }
      ASSERT_EQ(driver.boxes().size(), 1u);
      EXPECT_EQ(driver.boxes()[0].title, "Stop Loss Warning");
      // The text contains a long dash, so the literal has to be decoded as UTF-8.
      EXPECT_EQ(driver.boxes()[0].text, QString::fromUtf8(c.text));
      EXPECT_EQ(driver.boxes()[0].buttons.size(), 2);
      // Refusing has to leave the dialog open with nothing written; agreeing stores the value
      // exactly as entered.
      if (answer == QMessageBox::No) {
        EXPECT_NE(d->result(), QDialog::Accepted);
        EXPECT_EQ(file(), before);
      } else {
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_DOUBLE_EQ(store->get("sl_value").get<double>(), c.value);
      }
    }
  }
}

// The word is trimmed and compared without regard to case, so " live " passes and "LIVE!" does
// not. Two ticks with the right word are not enough.
TEST(LiveSwitchConfirm, ConfirmNeedsAllThreeBoxesAndTheWord) {
  test::GuiApp app;
  struct Case {
    int ticked;
    const char* word;
    bool enabled;
  };
  for (const Case c : {Case{3, " live ", true}, Case{3, "LIVE", true}, Case{2, "LIVE", false},
                       Case{3, "LIVE!", false}, Case{0, "", false}}) {
    LiveSwitchConfirmDialog d(QStringLiteral("I have verified my trade settings"));
    EXPECT_EQ(d.windowTitle(), "⚠ Switching to LIVE Mode");
    EXPECT_FALSE(d.confirm_button()->isEnabled());
    EXPECT_EQ(d.word_edit()->placeholderText(), "LIVE");
    for (int i = 0; i < c.ticked; ++i) d.box(i)->setChecked(true);
    d.word_edit()->setText(c.word);
    EXPECT_EQ(d.confirm_button()->isEnabled(), c.enabled) << c.ticked << c.word;
  }
}

TEST_F(SettingsDialogTest, PaperToLiveAsksAndOnlyAConfirmedSwitchIsStored) {
  seed({{"selected_strategies", {"alpha_1"}}});
  const std::string before = file();
  // The refused round has to come first: it needs the store still on paper, and the confirmed
  // round leaves it on live for the last check below.
  for (bool confirm : {false, true}) {
    auto d = open();
    d->mode_combo()->setCurrentIndex(1);
    // Neither this quantity nor the stop loss below is saved yet, so the confirmation text can
    // only show them if it is built from the widgets.
    d->quantity_spin()->setValue(3);
    d->sl_value_spin()->setValue(12.35);
    QString third;
    // Named and not discarded, so that the timer lives until save() returns. It captures `third`
    // and `confirm` by reference, and both are declared before it.
    const auto watcher = on_live_confirm([&](LiveSwitchConfirmDialog& c) {
      third = c.box(2)->text();
      if (!confirm) return click(c.cancel_button());
      for (int i = 0; i < 3; ++i) c.box(i)->setChecked(true);
      c.word_edit()->setText("live");
      click(c.confirm_button());
    });
    d->save();
    EXPECT_EQ(third, "I have verified my trade settings (Qty: 3, TP: 5.0%, SL: 12.35%)");
    if (!confirm) {
      EXPECT_NE(d->result(), QDialog::Accepted);
      EXPECT_EQ(file(), before);
    } else {
      EXPECT_EQ(d->result(), QDialog::Accepted);
      // One choice in the dialog writes two keys, and both have to say the same.
      EXPECT_EQ(store->get("ib_mode"), "live");
      EXPECT_EQ(store->get("trading_mode"), "live");
    }
  }
  // Staying live asks nothing.
  auto d = open();
  // No watcher is running here, so a confirmation that came up by mistake would leave save()
  // waiting.
  d->save();
  EXPECT_EQ(d->result(), QDialog::Accepted);
}

TEST_F(SettingsDialogTest, TheSaveDictHasTheKeysInOrderAndAddsTheLocalStrategies) {
  // "manual" has no strategy box of its own. It belongs to the local strategies, which are stored
  // in the same list as those of the service but are never sent to it.
  seed({{"selected_strategies", {"alpha_2", "manual"}}});
  auto d = open();
  EXPECT_TRUE(d->strategy_box(1)->isChecked());
  d->feature_box(1)->setChecked(true);
  d->entry_cap_price_spin()->setValue(2.35);
  // Called directly, so the dictionary can be examined without storing it. The last argument names
  // just the service's strategies, and "manual" has to be added to the result.
  const Json u = d->collect_save_dict("paper", d->strategy_tp_sl_data()[GLOBAL_SCOPE],
                                      d->premarket_tp_data()[GLOBAL_SCOPE], {"alpha_2"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "default_quantity", "entry_cap_mode", "entry_cap_custom_price", "entry_timeout_seconds", "tp_enabled",
      "tp_mode", "tp_value", "dynamic_tp_enabled", "dynamic_tp_loss_threshold_pct", "dynamic_tp_step_pct",
      "dynamic_tp_max_pct", "sl_enabled", "sl_mode", "sl_value", "premarket_settings_enabled", "premarket_seeded",
      "premarket_tp_enabled", "premarket_tp_mode", "premarket_tp_value", "premarket_dynamic_tp_enabled",
      "premarket_dynamic_tp_loss_threshold_pct", "premarket_dynamic_tp_step_pct", "premarket_dynamic_tp_max_pct",
      "strategy_settings", "max_open_positions", "max_daily_trades", "max_signal_age_sec", "auto_close_0dte",
      "auto_close_0dte_minutes", "half_day_holidays", "ib_mode", "trading_mode", "ib_port", "ib_client_id",
      "sound_enabled", "sound_volume", "minimize_to_tray", "auto_start", "selected_strategies",
      "feature_emergency_banner", "feature_manual_trade", "feature_live_orders", "feature_test_signal",
      "feature_tp_sl_editor", "daily_restart_enabled", "daily_restart_hour_et", "daily_restart_minute_et",
      "daily_restart_force_deadline_minutes"};
  // Compares the order as well as the names. The wanted list is not alphabetical, so this holds
  // only while Json keeps keys in the order they were inserted.
  EXPECT_EQ(keys, want);
  EXPECT_EQ(u["selected_strategies"], Json({"alpha_2", "manual"}));
  // The custom price is kept even though the mode is "signal", so the user finds it again after
  // switching modes.
  EXPECT_EQ(u["entry_cap_custom_price"], 2.35);
  EXPECT_EQ(u["entry_cap_mode"], "signal");
  EXPECT_EQ(u["tp_value"], 5.0);
  // A separate check, because 5.0 and the whole number 5 compare as equal in JSON and the line
  // above would accept either.
  EXPECT_TRUE(u["tp_value"].is_number_float());
  EXPECT_EQ(u["half_day_holidays"], "2026-11-27\n2026-12-24");

  // The stored "manual" is no change of the service's selection: saved without a request.
  d->save();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(store->get("selected_strategies"), Json({"alpha_2", "manual"}));
  EXPECT_EQ(store->get("feature_manual_trade"), true);
}

// Dates are split at commas, semicolons and line breaks, padded to two digits, sorted and freed of
// duplicates. Dropped are words, days that do not exist such as 2026-2-30, parts with a wrong
// number of digits such as 26-01-05 or 2026-001-05, and list items that are no text. 2028-02-29
// stays, being in a leap year.
TEST(SettingsDialogHalfDays, DatesAreNormalised) {
  struct Case {
    Json raw;
    const char* want;
  };
  const Case cases[] = {
      {"2026-12-24, 2026-1-5; someday\n2026-12-24", "2026-01-05\n2026-12-24"},
      {Json::array({"2026-2-30", " 2026-03-01 ", nullptr, 5}), "2026-03-01"},
      {"26-01-05\r\n2026-001-05\n2028-02-29", "2028-02-29"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SettingsDialog::normalize_half_day_dates(c.raw), c.want) << c.raw.dump();
}

TEST_F(SettingsDialogTest, HalfDayTextIsStoredNormalisedAndTheDefaultsButtonStoresNothing) {
  seed({{"selected_strategies", {"alpha_1"}}, {"half_day_holidays", "2026-05-01"}});
  const std::string before = file();
  auto d = open();
  click(d->half_day_reset_button());
  EXPECT_EQ(d->half_day_edit()->toPlainText(), "2026-11-27\n2026-12-24");
  // The button just refills the text field; the stored 2026-05-01 remains until a save.
  EXPECT_EQ(file(), before);
  d->half_day_edit()->setPlainText("2026-12-24, 2026-1-5; nope\n2026-12-24");
  d->save();
  // The bad part "nope" is dropped without a message and does not stop the save.
  EXPECT_EQ(store->get("half_day_holidays"), "2026-01-05\n2026-12-24");
}

// --- reset ------------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, ResetStoresTheDefaultsAtOnceAndSurvivesCancel) {
  // A mix of keys that the reset covers and keys it must leave alone, all set to something other
  // than their defaults so that either outcome can be seen.
  seed({{"default_quantity", 7},
        {"entry_cap_mode", "custom"},
        {"half_day_holidays", "2026-05-01"},
        {"premarket_tp_value", 9.0},
        {"feature_manual_trade", true},
        {"selected_strategies", {"alpha_3"}},
        {"auto_start", true},
        {"strategy_settings", {{"alpha_1", {{"use_custom", true}}}}}});
  std::string error;
  // A real entry file is needed, since the reset is expected to delete it.
  ASSERT_TRUE(autostart::set_entry(true, autostart_dir, PROGRAM, &error)) << error;
  auto d = open();
  // Moves off the global view, so that the return to it after the reset can be observed.
  d->scope_combo()->setCurrentIndex(1);
  {
    // The block ends this driver before the next one is armed, so the two cannot compete for a
    // box.
    test::ModalDriver driver;
    driver.answer(QMessageBox::No).arm();
    click(d->reset_button());
    ASSERT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(store->get("default_quantity"), 7);
  }
  test::ModalDriver driver;
  driver.answer(QMessageBox::Yes).arm();
  test::LogCapture logs;
  click(d->reset_button());
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Reset Settings");
  EXPECT_EQ(driver.boxes()[0].text, "Reset trading / safety / IB / interface settings to defaults?");
  EXPECT_EQ(store->get("default_quantity"), 1);
  // The second argument comes back when the key has no value. These two keys are removed from the
  // store, whereas the quantity above is written as 1.
  EXPECT_EQ(store->get("entry_cap_mode", "absent"), "absent");
  EXPECT_EQ(store->get("half_day_holidays", "absent"), "absent");
  EXPECT_EQ(store->get("strategy_settings"), Json::object());
  EXPECT_EQ(store->get("auto_start"), false);
  EXPECT_EQ(store->get("premarket_tp_value"), 9.0);  // not a reset key
  EXPECT_EQ(store->get("feature_manual_trade"), true);
  EXPECT_EQ(store->get("selected_strategies"), Json({"alpha_3"}));
  // The login entry goes at once together with the stored flag, without waiting for a save.
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(logs.contains("Auto-start registry entry removed"));
  EXPECT_EQ(d->quantity_spin()->value(), 1);
  EXPECT_EQ(d->half_day_edit()->toPlainText(), "2026-11-27\n2026-12-24");
  EXPECT_EQ(d->current_scope(), GLOBAL_SCOPE);
  EXPECT_EQ(d->scope_combo()->currentIndex(), 0);
  // Cancel drops edits in the widgets, but the reset is already in the store and is not undone.
  click(d->cancel_button());
  EXPECT_EQ(d->result(), QDialog::Rejected);
  store->flush();
  // A second store on the same directory reads the file, which proves that the reset reached the
  // disk and not just the memory of the first one.
  Settings reread(dir, secrets);
  EXPECT_EQ(reread.get("default_quantity"), 1);
}

// --- login entry ---------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, TheLoginEntryChangesOnlyWithAStoredSave) {
  seed({{"selected_strategies", {"alpha_1"}}});
  test::LogCapture logs;
  {
    // The first save fails on the missing strategy while the auto-start box is ticked. Neither the
    // file nor the stored flag may change then, and the same dialog has to succeed once the
    // strategy is ticked again.
    auto d = open();
    d->auto_start_box()->setChecked(true);
    d->strategy_box(0)->setChecked(false);
    test::ModalDriver driver;
    driver.answer(QMessageBox::Ok).arm();
    d->save();
    ASSERT_EQ(driver.boxes().size(), 1u);
    EXPECT_EQ(driver.boxes()[0].title, "Strategy Required");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(store->get("auto_start"), false);
    d->strategy_box(0)->setChecked(true);
    d->save();
    EXPECT_EQ(d->result(), QDialog::Accepted);
  }
  EXPECT_EQ(store->get("auto_start"), true);
  // The file holds exactly what entry_text() returns, so the quoting tested further down also
  // applies to files on disk.
  EXPECT_EQ(read_text(entry()), autostart::entry_text(PROGRAM));
  EXPECT_NE(read_text(entry()).find("\nExec=\"/opt/morvane/bin/morvane\"\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("Auto-start registry entry added"));
  EXPECT_TRUE(logs.contains("Settings saved"));
  {
    auto d = open();
    EXPECT_TRUE(d->auto_start_box()->isChecked());
    EXPECT_EQ(d->auto_start_box()->text(), "Start with Windows");
    d->auto_start_box()->setChecked(false);
    d->save();
  }
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(logs.contains("Auto-start registry entry removed"));
}

// In the Exec value a double quote and a dollar sign each get two backslashes in front, one for
// the quoted argument and one to escape that backslash in the file, and a percent sign is doubled.
// A relative path or one with a line break gives an empty text, because a line break would start
// another key in the entry.
TEST(Autostart, EntryQuotesThePathAndFollowsXdgConfigHome) {
  EXPECT_NE(autostart::entry_text("/opt/my apps/mor\"v$ane%").find("\nExec=\"/opt/my apps/mor\\\\\"v\\\\$ane%%\"\n"),
            std::string::npos);
  EXPECT_EQ(autostart::entry_text("relative/morvane"), "");
  EXPECT_EQ(autostart::entry_text("/opt/x\nExec=/bin/evil"), "");
  {
    // In a block of its own, so that this value is out of scope before the variable is unset below
    // to test the fallback to HOME.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(autostart::default_dir(), "/srv/cfg/autostart");
  }
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", "/home/trader");
  EXPECT_EQ(autostart::default_dir(), "/home/trader/.config/autostart");
  std::string error;
  // No directory can be created under /proc, so writing the entry fails and has to report why.
  EXPECT_FALSE(autostart::set_entry(true, "/proc/no-such/autostart", PROGRAM, &error));
  EXPECT_FALSE(error.empty());
}

// A login entry that cannot be written does not undo a save. The failure goes to the log alone,
// and the store still records the user's choice.
TEST_F(SettingsDialogTest, WithoutAPathForTheEntryTheSaveGoesOnAndWarns) {
  seed({{"selected_strategies", {"alpha_1"}}});
  SettingsDialog::Options o = options();
  o.autostart_dir = "/proc/no-such/autostart";
  SettingsDialog d(*store, o);
  d.auto_start_box()->setChecked(true);
  test::LogCapture logs;
  d.save();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(store->get("auto_start"), true);
  EXPECT_TRUE(logs.contains("Failed to toggle auto-start registry: "));
}

// --- strategy submission --------------------------------------------------------------------------

class StrategySubmitTest : public SettingsDialogTest {
 protected:
  // Built once and shared by all tests of the suite, which only read it. The certificate is issued
  // for "localhost", so the service address has to use that name.
  static void SetUpTestSuite() { pki = new test::TestPki(test::make_test_pki({"localhost"})); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  // Runs before each test, so each gets its own server. The token is set before seed(), whose
  // flush then writes both, and `before` has to be read last to be the state a refused save must
  // leave behind.
  void SetUp() override {
    server = std::make_unique<test::LoopbackHttpServer>(
        test::LoopbackHttpServer::Tls{pki->server_cert_pem, pki->server_key_pem});
    store->set("device_token", "tok-123");
    seed({{"selected_strategies", {"alpha_1"}}});
    before = file();
  }
  StrategySelection::Options service_options() const {
    StrategySelection::Options so;
    // Reads the port from the running server, so this has to be called before a test takes the
    // server down.
    so.service_base = "wss://localhost:" + std::to_string(server->port());
    QSslConfiguration tls = ssl_helper::get_ssl_context();
    // Adds the test authority to the normal TLS settings; without it the handshake fails, as the
    // connection test shows.
    tls.addCaCertificate(QSslCertificate(QByteArray::fromStdString(pki->ca_cert_pem), QSsl::Pem));
    so.tls = tls;
    return so;
  }
  SettingsDialog::Options submit_options(StrategySelection::Options so) const {
    SettingsDialog::Options o = options();
    // Replaces the service that options() set up with the unreachable address. That one stays
    // unused in `selections`.
    o.strategy_selection = selection(std::move(so));
    return o;
  }
  SettingsDialog::Options submit_options() const { return submit_options(service_options()); }
  // Ticks alpha_2 beside alpha_1 and saves; answers a box with OK.
  std::vector<test::ModalDriver::Box> submit(SettingsDialog& d) {
    // The extra tick makes the selection differ from the stored one, which is what sends save() to
    // the service in the first place.
    d.strategy_box(1)->setChecked(true);
    test::ModalDriver driver;
    driver.answer(QMessageBox::Ok).arm();
    d.save();
    // save() returns while the request is still running. A refusal ends with the box answered; a
    // success shows no box and leaves the answer unused, hence the second way out through the
    // accepted result.
    EXPECT_TRUE(test::qt_wait_until(
        [&] { return !d.busy() && (driver.unanswered() == 0 || d.result() == QDialog::Accepted); }));
    test::qt_drain();
    return driver.boxes();
  }
  void expect_failure(const std::vector<test::ModalDriver::Box>& boxes, SettingsDialog& d, const QString& report) {
    // A failed ASSERT leaves this helper, so the box is never read when there is none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Strategy Selection Failed");
    EXPECT_EQ(boxes[0].text,
              "Server rejected your strategy selection:\n\n" + report + "\n\nOther settings were not saved.");
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.busy());
    EXPECT_EQ(d.windowTitle(), "Settings");
    EXPECT_TRUE(d.save_button()->isEnabled());
    // The values collected for the save are dropped on failure, so they cannot be stored later by
    // another reply.
    EXPECT_FALSE(d.pending_save().has_value());
    EXPECT_EQ(file(), before);
    EXPECT_EQ(store->get("selected_strategies"), Json({"alpha_1"}));
  }

  static test::TestPki* pki;
  // Held by pointer so that a test can shut the server down halfway.
  std::unique_ptr<test::LoopbackHttpServer> server;
  std::string before;
};
test::TestPki* StrategySubmitTest::pki = nullptr;

TEST_F(StrategySubmitTest, AcceptedStatusesSaveAndClose) {
  // The server lives through all the rounds, so its request count keeps growing.
  int sent = 0;
  for (const char* status : {"ok", " Activated ", "UPDATED", "success"}) {
    SCOPED_TRACE(status);
    // The round before stored alpha_2 as well. Without this step the tick in submit() would change
    // nothing and no request would be sent.
    store->set_many({{"selected_strategies", {"alpha_1"}}});
    server->set_reply({200, Json({{"status", status}}).dump()});
    SettingsDialog d(*store, submit_options());
    d.feature_box(3)->setChecked(true);  // test_signal never goes to the service
    const auto boxes = submit(d);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(store->get("selected_strategies"), Json({"alpha_1", "alpha_2", "test_signal"}));
    // One request per save: neither a repeat nor a save that skipped the service.
    ASSERT_EQ(server->request_count(), static_cast<std::size_t>(++sent));
  }
  const std::string head = server->requests().back();
  // rfind() with position 0 can match at the start only, so this tests that the request begins
  // with the text.
  EXPECT_EQ(head.rfind("POST /api/v1/strategies/select HTTP/1.1", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Bearer tok-123"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Morvane/1.0"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  // The body lists only the service's strategies. "test_signal" was stored above but must not
  // appear here.
  EXPECT_EQ(Json::parse(server->bodies().back()), Json({{"selected_strategies", {"alpha_1", "alpha_2"}}}));
}

TEST_F(StrategySubmitTest, EachRefusalShowsItsReportAndStoresNothing) {
  const std::string long_body(1000, 'x');
  struct Case {
    int status;
    std::string body;
    QString report;
  };
  // The report takes `detail` first, either a text or a list whose parts are joined with "; ", and
  // then `message`. An empty body gives the status line, and other text is shown up to
  // REPLY_TEXT_LIMIT. A 200 is a refusal too unless its status is an accepted word; without a
  // reason it reads "Unknown server error". List items that are neither text nor have a `msg` are
  // skipped.
  const std::vector<Case> cases = {
      {401, R"({"detail":"Invalid device token"})", "Invalid device token"},
      {422, R"({"detail":[{"loc":["body"],"msg":"unknown strategy"},{"msg":"too many"}]})",
       "unknown strategy; too many"},
      {403, R"({"message":"Subscription expired"})", "Subscription expired"},
      {500, "", "HTTP 500 Internal Server Error"},
      {503, long_body, QString::fromStdString(long_body.substr(0, REPLY_TEXT_LIMIT))},
      {200, R"({"status":"rejected","detail":"alpha_2 is not in your plan"})", "alpha_2 is not in your plan"},
      {200, R"({"status":"rejected","detail":[{"msg":"first"},"second",{"x":1}]})", "first; second"},
      {200, R"({"status":"pending"})", "Unknown server error"},
      {200, "<html>", "Invalid reply from the server (not JSON)"},
      {200, "[1]", "Invalid reply from the server (not a JSON object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server->set_reply({c.status, c.body});
    SettingsDialog d(*store, submit_options());
    expect_failure(submit(d), d, c.report);
  }
}

TEST_F(StrategySubmitTest, NoConnectionIsAConnectionError) {
  {
    StrategySelection::Options so = service_options();
    so.tls = ssl_helper::get_ssl_context();  // the test CA unknown: certificate rejected
    SettingsDialog d(*store, submit_options(so));
    const auto boxes = submit(d);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith("Server rejected your strategy selection:\n\nConnection error: "))
        << boxes[0].text.toStdString();
    // The handshake fails before any HTTP is sent, so the token never leaves the client.
    EXPECT_EQ(server->request_count(), 0u);
  }
  // Built before the server goes away, because the address needs its port.
  SettingsDialog::Options o = submit_options();
  server.reset();  // nothing listens any more
  SettingsDialog d(*store, o);
  const auto boxes = submit(d);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith("Server rejected your strategy selection:\n\nConnection error: "))
      << boxes[0].text.toStdString();
  EXPECT_EQ(file(), before);
}

TEST_F(StrategySubmitTest, WhileBusyTheDialogCannotCloseAndTheTimeLimitEndsTheWait) {
  // Time stands still until advance() is called, so the limit cannot run out during the checks on
  // the busy state, however slow the machine is.
  VirtualClock clock(VirtualClock::Options{.auto_advance = false});
  StrategySelection::Options so = service_options();
  so.clock = &clock;
  SettingsDialog::Options o = submit_options(so);
  // With the third field set the request is counted but the dialog gets no answer, which keeps it
  // busy.
  server->set_reply({200, "{}", true});
  SettingsDialog d(*store, o);
  // Shown for real, since the key press and the isVisible() checks need a visible window.
  ASSERT_TRUE(test::qt_show_and_wait(d));
  d.strategy_box(1)->setChecked(true);
  d.save();
  ASSERT_TRUE(d.busy());
  // Waits for the request to arrive, so that the time runs out while waiting for the answer and
  // not while still connecting.
  ASSERT_TRUE(test::qt_wait_until([&] { return server->request_count() == 1; }));
  EXPECT_EQ(d.windowTitle(), "Settings — Submitting strategies…");
  for (QPushButton* b : {d.save_button(), d.cancel_button(), d.reset_button()}) EXPECT_FALSE(b->isEnabled());
  EXPECT_TRUE(d.pending_save().has_value());
  // Escape, close() and reject() are three separate ways out, and all of them have to be refused
  // while a reply may still come.
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_FALSE(d.close());
  d.reject();
  EXPECT_TRUE(d.isVisible());

  test::ModalDriver driver;
  driver.answer(QMessageBox::Ok).arm();
  // Just past the limit of 10.0 s named in the report.
  clock.advance(10.5);
  ASSERT_TRUE(test::qt_wait_until([&] { return !d.busy() && driver.unanswered() == 0; }));
  expect_failure(driver.boxes(), d, "Connection error: no answer within 10.0 s");
  EXPECT_TRUE(d.isVisible());
  // Once the failure has been reported the dialog can be closed again.
  EXPECT_TRUE(d.close());
}

// Both problems are found before anything is sent, and they are reported under the title "Error"
// instead of the one used for a refusal by the server.
TEST_F(StrategySubmitTest, NoTokenOrNoServiceAddressStopsBeforeAnyRequest) {
  struct Case {
    std::string base;
    const char* token;
    const char* text;
  };
  const Case cases[] = {
      {"", "   ", "No device token found. Please complete the setup first."},
      {"ws://signals.example.com", "tok-123", "Signal service unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store->set("device_token", c.token);
    StrategySelection::Options so = service_options();
    if (!c.base.empty()) so.service_base = c.base;
    SettingsDialog d(*store, submit_options(so));
    const auto boxes = submit(d);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_FALSE(d.busy());
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(store->get("selected_strategies"), Json({"alpha_1"}));
  }
  // Checked after the loop, so it covers both cases.
  EXPECT_EQ(server->request_count(), 0u);
}

}  // namespace
}  // namespace morvane::ui
