/*
 * Keeps the user's settings in one in-memory map and carries changes to disk and to the secret
 * store. A change is normalised into the map, then is either saved on the calling thread or arms a
 * timer that one background thread waits on. Loading tries the main file, then the backup, and
 * lays the stored secrets over the result; saving splits them out again. When both locks are
 * needed, the map's recursive lock comes before the timer's mutex. Free functions resolve a
 * strategy's overrides against the global values, and init_settings must run before settings().
 */
#include "foundation/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"

namespace morvane {

namespace {

const log::Logger& logger() {
  static const log::Logger lg = log::get("core.settings");
  return lg;
}

// The error_code overload keeps a failed lookup from throwing; such a path reads as absent.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Filters top-level keys only and leaves its input untouched, so the map in memory keeps the
// secrets while the copy goes to disk.
Json without_secure_keys(const Json& data) {
  Json copy = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!is_secure_key(it.key())) copy[it.key()] = it.value();
  return copy;
}

// True when the file at `path` is a settings map that still holds a secret.
bool file_holds_secret(const std::string& path) {
  // A missing, unreadable or non-object file gives false, since it offers no secret key to clear
  // out.
  std::string text;
  if (!file_exists(path) || !read_file(path, text)) return false;
  try {
    Json raw = parse_outside_json(text);
    if (!raw.is_object()) return false;
    for (auto key : SECURE_KEYS)
      if (raw.contains(key)) return true;
  } catch (...) {
    // Unreadable text holds no secure keys to move.
  }
  return false;
}

bool write_text_atomic(const std::string& path, std::string_view text, std::string* error) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // Only a folder created here is set to 0700; one that already exists keeps its permissions.
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) {
        if (error) *error = "cannot create folder: " + ec.message();
        return false;
      }
      ::chmod(dir.c_str(), 0700);
    }
  }
  AtomicWriteOptions options;
  options.temp_prefix = ".settings_";
  options.temp_suffix = ".tmp";
  return atomic_write(path, text, options, error);
}

// The text is built in full before the writer is called, so a serialisation error becomes a false
// return and the target file is not touched.
bool write_with(const Settings::WriteFn& write, const std::string& path, const Json& data, std::string* error) {
  std::string text;
  try {
    text = settings_file_text(data);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  return write(path, text, error);
}

// The field of a strategy's override record, when the record's `switch_field` is on.
std::optional<Json> override_in(const Json& all, std::string_view strategy_id, const char* switch_field,
                                const std::string& field) {
  // With {"s1": {"use_custom": true, "tp_value": 50}}, strategy s1 and field tp_value give 50.
  // With the switch off or absent, or the field missing, the result is empty and the caller falls
  // back to the global value. A field present as null still counts as an override.
  if (!all.is_object()) return std::nullopt;
  auto rec = all.find(value::strip(strategy_id));
  if (rec == all.end() || !rec->is_object()) return std::nullopt;
  auto on = rec->find(switch_field);
  if (on == rec->end() || !config::to_bool(*on)) return std::nullopt;
  auto value = rec->find(field);
  if (value == rec->end()) return std::nullopt;
  return *value;
}

Json strategy_settings_of(const SettingsReader& store) { return store.get("strategy_settings", Json::object()); }

// Set once by init_settings under the mutex below; settings() reads it without taking that mutex,
// hence the atomic.
std::atomic<Settings*> g_settings{nullptr};
std::mutex g_settings_init;

}  // namespace

// The replace handler substitutes invalid UTF-8 bytes instead of throwing, so one bad string does
// not block the whole save.
std::string settings_file_text(const Json& data) { return data.dump(2, ' ', false, Json::error_handler_t::replace); }

bool write_json_atomic(const std::string& path, const Json& data, std::string* error) {
  return write_with(write_text_atomic, path, data, error);
}

Settings::Settings(std::string data_dir, SecretStoreApi& secrets, Clock& clock)
    : Settings(Options{std::move(data_dir), &clock, {}}, secrets) {}

// The map starts as the defaults. The saver thread starts in the body, once every member it
// touches is constructed, and before load(), which may arm a delayed save.
Settings::Settings(Options options, SecretStoreApi& secrets)
    : _path((std::filesystem::path(options.data_dir) / SETTINGS_FILE_NAME).string()),
      _bak_path((std::filesystem::path(options.data_dir) / SETTINGS_BAK_FILE_NAME).string()),
      _secrets(secrets),
      _clock(options.clock ? *options.clock : system_clock()),
      _write_fn(options.write_file ? std::move(options.write_file) : WriteFn(write_text_atomic)),
      _data(defaults()) {
  _saver = start_thread("settings-save", [this] { _saver_loop(); });
  load();
}

Settings::~Settings() {
  {
    // The flag changes under the timer mutex so the saver cannot miss it between testing its
    // condition and going to sleep. The join then waits out a save already in progress.
    std::lock_guard<std::mutex> g(_timer_m);
    _stopping = true;
  }
  _timer_cv.notify_all();
  if (_saver.joinable()) _saver.join();
}

Json Settings::get(const std::string& key, const Json& fallback) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _data.find(key);
  // Normalising on read as well means a default key yields a valid form even if the map lacks it
  // or holds a raw value.
  if (is_default_key(key)) return normalize_key_value(key, it != _data.end() ? *it : defaults().at(key));
  return it != _data.end() ? *it : fallback;
}

void Settings::set(const std::string& key, const Json& value) {
  // The lock is recursive because save() takes it again. Holding it across both steps keeps
  // another thread from changing the map between the store and an immediate save.
  std::lock_guard<std::recursive_mutex> g(_lock);
  _data[key] = normalize_key_value(key, value);
  save(key == "kill_switch");
}

bool Settings::set_many(const Json& updates, std::string* error) {
  if (!updates.is_object()) {
    if (error) *error = "updates must be a dict";
    return false;
  }
  // One lock spans the whole loop and the save, so the batch leads to a single save. Including
  // kill_switch makes that save immediate for all the keys in it.
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (auto it = updates.begin(); it != updates.end(); ++it) _data[it.key()] = normalize_key_value(it.key(), it.value());
  save(updates.contains("kill_switch"));
  return true;
}

void Settings::reset(const std::string& key) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (is_default_key(key))
    _data[key] = defaults().at(key);
  else
    _data.erase(key);
  // The secret store is cleared right away, while the settings files follow with the save below.
  if (is_secure_key(key)) _clear_secure_key_if_possible(key);
  save(key == "kill_switch");
}

void Settings::reset() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _data = defaults();
  for (auto key : SECURE_KEYS) _clear_secure_key_if_possible(std::string(key));
  save(false);
}

void Settings::save(bool immediate) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (immediate)
    _do_save();
  else
    _arm_save();
}

// Writes even when no delayed save is pending.
void Settings::flush() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _do_save();
}

bool Settings::is_setup_complete() const { return config::to_bool(get("setup_complete")); }

bool Settings::save_pending() const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _save_pending;
}

void Settings::load() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  Json data = defaults();
  Json file_token;  // a remote_api_token found in the file, used when the secret store has none
  bool secrets_in_file = false;
  bool loaded = false;
  bool from_primary = false;
  // The backup is tried only if the main file is missing or fails to read, parse or normalise. If
  // neither loads, data stays at the defaults. Secret keys are taken out of raw before
  // normalising, and of these only remote_api_token is kept aside.
  for (int i = 0; i < 2 && !loaded; ++i) {
    const std::string& path = i == 0 ? _path : _bak_path;
    if (!file_exists(path)) continue;
    try {
      std::string text;
      if (!read_file(path, text)) throw std::runtime_error("cannot read the file");
      Json raw = parse_outside_json(text);
      if (!raw.is_object()) throw std::runtime_error("Settings file must contain a JSON object");
      for (auto key : SECURE_KEYS) {
        auto it = raw.find(key);
        if (it == raw.end()) continue;
        secrets_in_file = true;
        if (key == "remote_api_token") file_token = *it;
        raw.erase(it);
      }
      data = normalize_settings_dict(raw);
      loaded = true;
      from_primary = i == 0;
    } catch (...) {
      MLOG_ERROR(logger(), "Failed to load settings from {}: {}", path, log::exception_message(std::current_exception()));
      if (i == 0) MLOG_WARNING(logger(), "Primary settings corrupt — trying backup...");
      continue;
    }
    if (from_primary) {
      MLOG_DEBUG(logger(), "Settings loaded");
    } else {
      MLOG_WARNING(logger(), "Settings recovered from backup file: {}", path);
      std::string error;
      // The main file is restored at once from the recovered map. A failure only warns, because
      // the settings are already in memory.
      if (!_write(_path, without_secure_keys(data), &error))
        MLOG_WARNING(logger(), "Failed to restore primary settings file from backup: {}", error);
    }
  }
  // A clean main file says nothing about the backup, which the loop did not open, so it is checked
  // separately for leftover secrets.
  if (from_primary && !secrets_in_file) secrets_in_file = file_holds_secret(_bak_path);

  for (auto key_view : SECURE_KEYS) {
    std::string key(key_view);
    try {
      auto value = _secrets.load_credential(key);
      // An empty or missing result is recorded as unknown rather than as empty. _do_save relies on
      // this to leave a secret alone when it could not be read here.
      _synced_secrets[key] = value && !value->empty() ? value : std::nullopt;
      if (value && !value->empty()) data[key] = normalize_key_value(key, *value);
      if (value && !value->empty() && _secrets.in_fallback_file(key))
        _in_fallback.insert(key);
      else
        _in_fallback.erase(key);
    } catch (...) {
      MLOG_WARNING(logger(), "Failed to load secure credentials: {}", log::exception_message(std::current_exception()));
    }
  }
  // The secret store's token wins over the file's. A token taken from the file is not recorded in
  // _synced_secrets, so the next save sees it as changed and offers it to the secret store.
  if (!data.contains("remote_api_token") && value::truthy(file_token))
    data["remote_api_token"] = normalize_key_value("remote_api_token", file_token);

  _data = normalize_settings_dict(data);
  // Secrets found on disk: rewrite both files without them soon.
  if (secrets_in_file) _arm_save();
}

// Each call pushes the deadline out again: armed at 10.0 and again at 10.6, the save is due at
// 11.6, not 11.0. The new generation number wakes a saver that is waiting on the old deadline.
void Settings::_arm_save() {
  // Under _lock.
  _save_pending = true;
  {
    std::lock_guard<std::mutex> t(_timer_m);
    _armed = true;
    _deadline = _clock.monotonic() + SETTINGS_SAVE_DELAY_SECONDS;
    ++_arm_gen;
  }
  _timer_cv.notify_all();
}

// Disarms the timer first, so an immediate save also covers a pending delayed one and the saver
// does not repeat it.
void Settings::_do_save() {
  // Under _lock, for the whole save: secrets and both files.
  _save_pending = false;
  {
    std::lock_guard<std::mutex> t(_timer_m);
    _armed = false;
    ++_arm_gen;
  }
  _timer_cv.notify_all();

  _data = normalize_settings_dict(_data);

  for (auto key_view : SECURE_KEYS) {
    std::string key(key_view);
    auto it = _data.find(key);
    Json value = it != _data.end() ? *it : Json();
    // A value that is not truthy counts as no secret, which leads to a removal below if one was
    // known.
    std::string wanted = value::truthy(value) ? text::py_str(value) : std::string();
    // Rewrite only what changed: a secret that could not be read at load must
    // not be deleted by the next save of unrelated settings. A secret held in
    // the fallback file counts as changed until the keyring takes it.
    auto synced = _synced_secrets.find(key);
    // If the load gave nothing and the map has none, the key is skipped. If "abc" was loaded and
    // the map now has none, it is cleared. If "abc" was loaded and is still wanted, it is stored
    // again only while it sits in the fallback file.
    bool known = synced != _synced_secrets.end() && synced->second.has_value();
    bool unchanged = (known && *synced->second == wanted) || (!known && wanted.empty());
    if (unchanged && (wanted.empty() || !_in_fallback.contains(key))) continue;
    try {
      if (!wanted.empty()) {
        if (_secrets.store_credential(key, wanted)) {
          _synced_secrets[key] = wanted;
          // The store removes the file record only once the keyring holds the secret.
          if (_secrets.in_fallback_file(key))
            _in_fallback.insert(key);
          else
            _in_fallback.erase(key);
        } else {
          MLOG_WARNING(logger(), "Failed to save secure credentials: {}", "the secret store refused " + key);
        }
      } else {
        _clear_secure_key_if_possible(key);
      }
    } catch (...) {
      MLOG_WARNING(logger(), "Failed to save secure credentials: {}", log::exception_message(std::current_exception()));
    }
  }

  Json copy = without_secure_keys(_data);
  std::string error;
  // The main file goes first, and a failure returns before the backup is touched, so the backup
  // keeps its earlier content for load() to fall back on.
  if (!_write(_path, copy, &error)) {
    MLOG_ERROR(logger(), "Failed to save settings: {}", error);
    return;
  }
  if (!_write(_bak_path, copy, &error)) MLOG_WARNING(logger(), "Failed to update settings backup: {}", error);
}

void Settings::_clear_secure_key_if_possible(const std::string& key) {
  // Recording an empty string, not an empty optional, marks the key as known to be cleared, so the
  // next save without a value finds it unchanged and does not delete again.
  _synced_secrets[key] = std::string();
  _in_fallback.erase(key);
  try {
    _secrets.delete_credential(key);
  } catch (...) {
    // Deleting failed: overwrite with an empty value instead.
    try {
      _secrets.store_credential(key, "");
    } catch (...) {
      MLOG_WARNING(logger(), "Failed to clear secure credential {}: {}", key, log::current_exception_text());
    }
  }
}

// Both files, and the restore in load(), go through the injected writer, so a replacement sees
// each write the store makes.
bool Settings::_write(const std::string& path, const Json& data, std::string* error) {
  return write_with(_write_fn, path, data, error);
}

// Holds the timer mutex except while saving. Each pass waits to be armed, waits for the deadline,
// or saves, then starts again from the current state.
void Settings::_saver_loop() {
  std::unique_lock<std::mutex> lk(_timer_m);
  while (!_stopping) {
    if (!_armed) {
      // Idle waits do not go through the clock: a virtual clock must not move for them.
      _timer_cv.wait(lk, [this] { return _stopping || _armed; });
      continue;
    }
    double remaining = _deadline - _clock.monotonic();
    if (remaining > 0) {
      // The generation is captured so that any re-arm or completed save ends this wait early; the
      // loop then works out the remaining time afresh.
      std::uint64_t gen = _arm_gen;
      _clock.wait_for(lk, _timer_cv, remaining, [this, gen] { return _stopping || _arm_gen != gen; });
      continue;
    }
    // Due: take the store's lock first (lock order), then check it is still due.
    lk.unlock();
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      bool due;
      {
        std::lock_guard<std::mutex> t(_timer_m);
        due = !_stopping && _armed && _clock.monotonic() >= _deadline;
      }
      if (due) _do_save();
    }
    lk.lock();
  }
}

Settings& init_settings(std::shared_ptr<SecretStoreApi> secrets) {
  // The mutex makes concurrent first calls build one store. The pointer is published only after
  // the constructor has finished loading, so settings() cannot return a half-built one. On later
  // calls the secrets argument is not used.
  std::lock_guard<std::mutex> g(g_settings_init);
  if (Settings* s = g_settings.load()) return *s;
  ensure_app_dirs();
  // Lives until the process ends, with the secret store it uses.
  auto* keep = new std::shared_ptr<SecretStoreApi>(std::move(secrets));
  auto* s = new Settings(app_data_dir(), **keep);
  g_settings.store(s);
  return *s;
}

Settings& settings() {
  Settings* s = g_settings.load();
  if (!s) throw std::logic_error("settings store used before init_settings");
  return *s;
}

Json get_strategy_setting(const SettingsReader& store, std::string_view strategy_id, const std::string& key,
                          const Json& fallback) {
  // The overrides are read only for a key that has them.
  if (key_in(STRATEGY_TP_SL_KEYS, key) && !strategy_id.empty())
    return get_strategy_setting_from(store, strategy_settings_of(store), strategy_id, key, fallback);
  return store.get(key, fallback);
}

// Suits a caller resolving many keys, since the override map is passed in rather than read from
// the store each time.
Json get_strategy_setting_from(const SettingsReader& store, const Json& strategy_settings,
                               std::string_view strategy_id, const std::string& key, const Json& fallback) {
  if (key_in(STRATEGY_TP_SL_KEYS, key) && !strategy_id.empty()) {
    if (auto v = override_in(strategy_settings, strategy_id, "use_custom", key)) return *v;
  }
  return store.get(key, fallback);
}

bool is_premarket_now(const timeutil::ZonedTime& now_et) {
  // The minute matters only within the opening hour: 08:45 and 09:29 are pre-market, 09:30 and
  // 10:05 are not.
  if (now_et.hour != MARKET_OPEN_ET_HOUR) return now_et.hour < MARKET_OPEN_ET_HOUR;
  return now_et.minute < MARKET_OPEN_ET_MINUTE;
}

bool is_premarket_now(const Clock& clock) {
  try {
    auto et = timeutil::in_zone(clock.now(), timeutil::kMarketZone);
    return et && is_premarket_now(*et);
  } catch (...) {
    // No market time to go by: not premarket.
    return false;
  }
}

namespace {
bool premarket_switch_on(const SettingsReader& store) {
  try {
    return config::to_bool(store.get("premarket_settings_enabled", false));
  } catch (...) {
    // An unreadable switch reads as off.
    return false;
  }
}
}  // namespace

// The switch is tested first, so the clock is not read when the feature is off.
bool premarket_session_active(const SettingsReader& store, const Clock& clock) {
  return premarket_switch_on(store) && is_premarket_now(clock);
}

bool premarket_session_active(const SettingsReader& store, const timeutil::ZonedTime& now_et) {
  return premarket_switch_on(store) && is_premarket_now(now_et);
}

Json get_premarket_strategy_setting(const SettingsReader& store, std::string_view strategy_id,
                                    const std::string& key, const Json& fallback) {
  // Stop-loss keys have no pre-market twin, so sl_value resolves through the regular override and
  // global value even before the open.
  if (!key_in(PREMARKET_TP_KEYS, key)) return get_strategy_setting(store, strategy_id, key, fallback);
  if (!strategy_id.empty())
    return get_premarket_strategy_setting_from(store, strategy_settings_of(store), strategy_id, key, fallback);
  return store.get("premarket_" + key, fallback);
}

Json get_premarket_strategy_setting_from(const SettingsReader& store, const Json& strategy_settings,
                                         std::string_view strategy_id, const std::string& key, const Json& fallback) {
  if (!key_in(PREMARKET_TP_KEYS, key))
    return get_strategy_setting_from(store, strategy_settings, strategy_id, key, fallback);
  // For tp_value the lookup is premarket_tp_value in the strategy's record, if
  // premarket_use_custom is on, then the global premarket_tp_value. The regular tp_value and
  // use_custom play no part here.
  std::string twin = "premarket_" + key;
  if (!strategy_id.empty()) {
    if (auto v = override_in(strategy_settings, strategy_id, "premarket_use_custom", twin)) return *v;
  }
  return store.get(twin, fallback);
}

}  // namespace morvane
