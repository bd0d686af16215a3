/*
 * Decides whether a received trading signal may go on, by running numbered checks in a fixed order
 * and stopping at the first rejection. validate_signal indexes the payload once, recomputes the
 * HMAC-SHA256 of a canonical text of the signed fields, and then judges age, expiry, strategy,
 * connection, limits, symbol and contract values from that index. Each outcome is appended to a
 * ValidationResult, which renders itself as JSON. The HMAC context, its text buffer, the parsed
 * list settings and the New York date are kept per thread, so they are reused between signals
 * without a lock.
 */
#include "signals/signal_validator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/time_util.h"
#include "common/value_read.h"

namespace morvane {

namespace {

const log::Logger& logger() {
  static log::Logger lg = log::get("core.signal_validator");
  return lg;
}

// Decimal digits of a real with an integral value, exact at any magnitude
// (1e300 gives all 301 digits, as the service writes it).
std::string integral_digits(double v) {
  // 9.2e18 lies just under the largest signed 64-bit value (about 9.223e18), so the cast cannot
  // overflow. Negative zero comes out as "0" here.
  if (std::fabs(v) < 9.2e18) return std::to_string(static_cast<std::int64_t>(v));
  int exp = 0;
  // frexp gives a fraction in [0.5, 1), and scaling it by 2^53 makes the whole mantissa an integer
  // with no rounding. The value is then mant * 2^shift. For 9.3e18 exp is 64, so shift is 11.
  double frac = std::frexp(std::fabs(v), &exp);
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int shift = exp - 53;  // >= 0 for values this large
  std::vector<std::uint32_t> limbs;  // base 1e9, least significant first
  while (mant > 0) {
    limbs.push_back(static_cast<std::uint32_t>(mant % 1000000000u));
    mant /= 1000000000u;
  }
  // Each pass doubles the whole number. A limb of 999999999 with a carry of 1 becomes 1999999999,
  // which leaves 999999999 and carries 1, so the carry is never more than 1.
  for (int i = 0; i < shift; ++i) {
    std::uint32_t carry = 0;
    for (auto& limb : limbs) {
      std::uint64_t x = static_cast<std::uint64_t>(limb) * 2 + carry;
      limb = static_cast<std::uint32_t>(x % 1000000000u);
      carry = static_cast<std::uint32_t>(x / 1000000000u);
    }
    if (carry) limbs.push_back(carry);
  }
  std::string out = v < 0 ? "-" : "";
  out += std::to_string(limbs.back());
  // The top limb is printed as it is, and the lower ones are padded to nine digits. Without the
  // padding, limbs 5 and 42 would read "542" instead of "5000000042".
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// 15 significant digits, general notation ("%.15g" in the C locale).
std::string general15(double v) {
  // Handled before to_chars, which may put a sign on a not-a-number.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, 15);
  return std::string(buf.data(), res.ptr);
}

// JSON string literal with only the escapes JSON needs; non-ASCII as it is.
void json_quote(std::string_view s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The fields the steps read: the signed ones in SIGNED_SIGNAL_FIELDS order,
// then the unsigned ones.
enum FieldId : std::size_t {
  // The values index both FIELD_NAMES and SignalFields::_at, and append_signing_text casts its
  // loop counter to this type. Reordering the signed entries without SIGNED_SIGNAL_FIELDS would
  // read one field under another's name.
  kCreatedAt,
  kEntryPrice,
  kExpiry,
  kInstrumentType,
  kMaxAgeSec,
  kRight,
  kSequenceNo,
  kSignalId,
  kStrategyId,
  kStrike,
  kSymbol,
  kValidUntil,
  kSignature,
  kReceivedAtLocal,
  kFieldCount
};

// Built at compile time. The signed names are copied by position, so the unsigned ones must come
// after them in FieldId or they would overwrite a signed slot.
constexpr std::array<std::string_view, kFieldCount> FIELD_NAMES = [] {
  std::array<std::string_view, kFieldCount> names{};
  for (std::size_t i = 0; i < SIGNED_SIGNAL_FIELDS.size(); ++i) names[i] = SIGNED_SIGNAL_FIELDS[i];
  names[kSignature] = "signature";
  names[kReceivedAtLocal] = "_received_at_local";
  return names;
}();
// Pins the first and last signed entries, so a field added to or removed from only one of the two
// lists breaks the build.
static_assert(FIELD_NAMES[kCreatedAt] == "created_at_utc" && FIELD_NAMES[kValidUntil] == "valid_until_utc");

// No two names share length, first and last letter (see SignalFields).
constexpr bool names_told_apart() {
  // Compares each pair of names once. If a new field name collided with another, index_of would
  // stop at the first candidate and never find the second, so the assertion below turns that into
  // a build error.
  for (std::size_t i = 0; i < kFieldCount; ++i)
    for (std::size_t j = i + 1; j < kFieldCount; ++j)
      if (FIELD_NAMES[i].size() == FIELD_NAMES[j].size() && FIELD_NAMES[i].front() == FIELD_NAMES[j].front() &&
          FIELD_NAMES[i].back() == FIELD_NAMES[j].back())
        return false;
  return true;
}
static_assert(names_told_apart());

// Each field of a signal, found in one pass over its keys instead of one
// linear search of the object per read.
class SignalFields {
 public:
  // Stores pointers into the record and copies nothing, so the record must outlive this object and
  // stay unchanged. A record that is no object leaves each field absent.
  explicit SignalFields(const Json& record) {
    if (!record.is_object()) return;
    for (auto it = record.begin(); it != record.end(); ++it) {
      std::size_t i = index_of(it.key());
      // The first match for a name is kept.
      if (i < kFieldCount && !_at[i]) _at[i] = &it.value();
    }
  }

  // The value, or null when the record lacks it.
  const Json& operator[](FieldId id) const {
    // One shared null stands in for absent fields, so a missing field and an explicit null read
    // alike to callers.
    static const Json null_value;
    return _at[id] ? *_at[id] : null_value;
  }

  // The value as trimmed text; `holder` keeps the text of a value that is no string.
  std::string_view stripped(FieldId id, std::string& holder) const {
    // The view points into the record or into `holder`. Passing the same holder to a second call
    // can therefore invalidate the view from the first, and text needed for longer has to be
    // copied.
    const Json& v = (*this)[id];
    if (v.is_string()) return value::strip_view(v.get_ref<const std::string&>());
    if (v.is_null()) return {};
    holder = value::text_of(v);
    return value::strip_view(holder);
  }

 private:
  // kFieldCount for a key that names no field. Length, first and last letter
  // tell the names apart, so at most one full comparison runs per key.
  static std::size_t index_of(std::string_view key) {
    if (key.empty()) return kFieldCount;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      const std::string_view name = FIELD_NAMES[i];
      if (key.size() == name.size() && key.front() == name.front() && key.back() == name.back())
        return key == name ? i : kFieldCount;
    }
    return kFieldCount;
  }

  std::array<const Json*, kFieldCount> _at{};
};

// Whole seconds, half to even, never "-0".
std::string whole_seconds(double seconds) {
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4. An age of -0.4 rounds to negative
  // zero, which integral_digits prints as "0".
  double r = std::nearbyint(seconds);
  // Infinity and not-a-number must leave here, because integral_digits can only split a finite
  // value.
  if (!std::isfinite(r)) return text::py_float(r);
  return integral_digits(r);
}

// A list setting: null is empty, a list gives its items, a text its
// comma-separated parts; items trimmed, empty ones dropped.
std::vector<std::string> list_setting(const Json& v) {
  std::vector<std::string> out;
  auto add = [&out](std::string item) {
    // Trimming comes before the empty test, so "SPXW, ,SPX" gives two items.
    item = value::strip(item);
    if (!item.empty()) out.push_back(std::move(item));
  };
  if (v.is_array()) {
    for (const auto& item : v) add(text::py_str(item));
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t start = 0;
    // The loop ends only after adding the part behind the last comma, so a text without a comma
    // gives one item.
    while (true) {
      size_t comma = s.find(',', start);
      add(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Equal values of equal types: 1 and 1.0 give different list items.
bool same_value(const Json& a, const Json& b) {
  // A type mismatch, even between signed and unsigned integers, only costs CachedList another
  // parse.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The size check above lets both iterators advance together without the second passing its
    // end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

// A list setting as this thread last read it, parsed again only when its
// value changed.
class CachedList {
 public:
  explicit CachedList(bool upper) : _upper(upper) {}
  // The returned reference belongs to this object, and its contents are replaced when a later call
  // sees a changed setting. `upper` applies to the parsed items, so callers must upper-case the
  // text they compare with them.
  const std::vector<std::string>& items(const Json& setting) {
    if (!_valid || !same_value(_setting, setting)) {
      _items = list_setting(setting);
      if (_upper)
        for (auto& item : _items) item = text::to_upper(item);
      _setting = setting;
      _valid = true;
    }
    return _items;
  }

 private:
  bool _upper;
  bool _valid = false;
  Json _setting;
  std::vector<std::string> _items;
};

// A price-like field: a number raised to at least 0.0; empty when unreadable.
// Not-a-number counts as unreadable, so it can never slip past the range checks.
std::optional<double> positive_part(const Json& v) {
  auto n = value::read_number(v);
  if (!n || std::isnan(*n)) return std::nullopt;
  // A negative number becomes 0.0 and not empty. check_sanity then refuses it with its
  // greater-than-zero test, so a price of -5 gives "invalid_entry_price".
  return std::max(*n, 0.0);
}

// Throws on unreadable text instead of returning empty. The freshness and valid-until checks catch
// the exception and put its message into the reject reason.
double parse_instant(std::string_view text) {
  auto t = timeutil::parse_iso(text);
  if (!t) throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
  return *t;
}

// Today's date in New York; a fixed EDT/EST offset by the UTC month only when
// the time-zone database is missing.
QDate today_et_uncached(double now) {
  if (auto t = timeutil::in_zone(now, timeutil::kMarketZone)) return QDate(t->year, t->month, t->day);
  QDateTime utc = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(now * 1000.0)), QTimeZone::utc());
  int month = utc.date().month();
  // March to October counts as UTC-4 and the other months as UTC-5. On 2 January at 03:00 UTC the
  // result is 22:00 on 1 January, so the date is 1 January.
  int offset_hours = (month >= 3 && month <= 10) ? -4 : -5;
  return utc.addSecs(offset_hours * 3600).date();
}

// The same, built once per minute: every zone offset is whole minutes, so the
// date can only change on a minute's start.
QDate today_et(double now) {
  // The start value cannot equal a real minute, because the guard below keeps the minute within
  // about 1.7e13 of zero. The first call on a thread therefore computes the date.
  thread_local long long cached_minute = std::numeric_limits<long long>::min();
  thread_local QDate cached;
  // Not-a-number, infinity and huge instants bypass the cache, since casting them to a 64-bit
  // minute could be undefined.
  if (!std::isfinite(now) || std::fabs(now) > 1e15) return today_et_uncached(now);
  const auto minute = static_cast<long long>(std::floor(now / 60.0));
  if (minute != cached_minute) {
    cached = today_et_uncached(now);
    cached_minute = minute;
  }
  return cached;
}

// True for an empty text as well, so the caller tests the length too.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// Routing keys around a signal's fields. normalize_signal_payload strips them from a message
// without a nested payload, and validate_signal does not count them as content.
constexpr const char* ENVELOPE_KEYS[] = {"type", "message_type", "topic", "channel"};

bool is_envelope_key(std::string_view key) {
  return std::any_of(std::begin(ENVELOPE_KEYS), std::end(ENVELOPE_KEYS), [key](const char* k) { return key == k; });
}

Json without_envelope(const Json& message) {
  Json out = message;
  for (const char* key : ENVELOPE_KEYS) out.erase(key);
  return out;
}

// One HMAC-SHA256 context per thread, keyed again only when the key changes.
class HmacContext {
 public:
  HmacContext() = default;
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;
  ~HmacContext() {
    OPENSSL_cleanse(_key.data(), _key.size());
    EVP_MAC_CTX_free(_ctx);
    EVP_MAC_free(_mac);
  }

  // False when the crypto library fails.
  bool compute(std::string_view key, std::string_view text, unsigned char* md, size_t& md_len) {
    if (!_ctx) {
      // Created on first use and kept. If a step fails, the next call tries again from what is
      // still missing.
      if (!_mac) _mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (_mac) _ctx = EVP_MAC_CTX_new(_mac);
      if (!_ctx) return false;
    }
    if (!_keyed || key != std::string_view(_key)) {
      // Cleared before the key is touched, so a failed init below makes the next call set the key
      // again instead of reusing a half-prepared context.
      _keyed = false;
      OPENSSL_cleanse(_key.data(), _key.size());
      static const unsigned char empty_key[1] = {0};
      // EVP_MAC_init takes a null key pointer to mean "keep the current key", so an empty key is
      // passed as a non-null pointer with length 0.
      const auto* key_ptr = key.empty() ? empty_key : reinterpret_cast<const unsigned char*>(key.data());
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      if (!EVP_MAC_init(_ctx, key_ptr, key.size(), params)) return false;
      // Recorded only after the init succeeded. It is a copy, so the comparison on the next call
      // does not depend on the caller's buffer.
      _key.assign(key);
      _keyed = true;
    } else if (!EVP_MAC_init(_ctx, nullptr, 0, nullptr)) {  // same key: back to its start
      _keyed = false;
      return false;
    }
    if (!EVP_MAC_update(_ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) ||
        !EVP_MAC_final(_ctx, md, &md_len, EVP_MAX_MD_SIZE)) {
      // After a failure the state of the context is uncertain, so the next call sets the key again
      // even when it is unchanged.
      _keyed = false;
      return false;
    }
    return true;
  }

 private:
  EVP_MAC* _mac = nullptr;
  EVP_MAC_CTX* _ctx = nullptr;
  std::string _key;
  bool _keyed = false;
};

template <typename T>
void append_number(T v, std::string& out) {
  // 32 characters hold any 64-bit integer, which needs 20 at most with its sign.
  std::array<char, 32> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

// Canonical text of a value that is not null, appended to `out`. `depth` is
// the number of containers around the value; the cap is the link parser's, so
// a value built or parsed elsewhere cannot walk off the end of the stack.
void append_canonical(const Json& value, std::string& out, int depth) {
  if ((value.is_array() || value.is_object()) && depth >= MAX_JSON_DEPTH) throw JsonTooDeep();
  switch (value.type()) {
    // Only array items reach this, since the callers and the object branch skip nulls. The comma
    // is still written, so [1,null,2] becomes "[1,,2]".
    case Json::value_t::null: return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_number(value.get<std::int64_t>(), out); return;
    case Json::value_t::number_unsigned: append_number(value.get<std::uint64_t>(), out); return;
    case Json::value_t::number_float: {
      double v = value.get<double>();
      // Fractions and non-finite values take 15 digits, while integral reals print like integers.
      // So 1.0 and 1 give the same text, and 2.5 stays "2.5".
      if (!std::isfinite(v) || v != std::trunc(v)) {
        out += general15(v);
      } else if (std::fabs(v) < 9.2e18) {
        append_number(static_cast<std::int64_t>(v), out);
      } else {
        out += integral_digits(v);
      }
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(item, out, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Members are rendered first and then sorted by key, so their order in the input does not
      // affect the signature. Null members vanish and values become quoted strings:
      // {"b":1,"a":true} gives {"a":"true","b":"1"}.
      std::vector<std::pair<std::string, std::string>> items;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.value().is_null()) continue;
        std::string c;
        append_canonical(it.value(), c, depth + 1);
        items.emplace_back(it.key(), std::move(c));
      }
      std::sort(items.begin(), items.end());
      out += '{';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        json_quote(items[i].first, out);
        out += ':';
        // The value is already canonical text, so a nested object is escaped again at each level:
        // {"a":{"b":1}} gives {"a":"{\"b\":\"1\"}"}.
        json_quote(items[i].second, out);
      }
      out += '}';
      return;
    }
    // Trimmed and without quotes, so the array ["x "] becomes [x]. Only object members get quotes,
    // from the branch above.
    case Json::value_t::string: out += value::strip_view(value.get_ref<const std::string&>()); return;
    default: out += value::strip_view(value.dump()); return;
  }
}

// Joins the present signed fields as name=value with "&", in SIGNED_SIGNAL_FIELDS order. `out`
// must be empty on entry, because its emptiness decides whether a separator is written.
void append_signing_text(const SignalFields& fields, std::string& out) {
  for (std::size_t i = 0; i < SIGNED_SIGNAL_FIELDS.size(); ++i) {
    const Json& v = fields[static_cast<FieldId>(i)];
    if (v.is_null()) continue;
    if (!out.empty()) out += '&';
    out += SIGNED_SIGNAL_FIELDS[i];
    out += '=';
    append_canonical(v, out, 1);  // a field of the payload object
  }
}

constexpr std::size_t HEX_DIGEST_LEN = 64;

// Lower-case hex HMAC-SHA256 of the fields' signing text into `hex`; false
// when the crypto library fails.
bool hmac_hex(const SignalFields& fields, std::string_view key, std::array<char, HEX_DIGEST_LEN>& hex) {
  thread_local std::string text;
  thread_local HmacContext context;
  // The buffer survives between calls, and also a JsonTooDeep thrown halfway through filling it,
  // so it is emptied before each use.
  text.clear();
  append_signing_text(fields, text);
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t md_len = 0;
  // SHA-256 gives 32 bytes, which make the 64 hex digits that fill `hex`.
  if (!context.compute(key, text, md, md_len) || md_len * 2 != HEX_DIGEST_LEN) {
    MLOG_ERROR(logger(), "HMAC-SHA256 computation failed");
    return false;
  }
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < md_len; ++i) {
    hex[2 * i] = digits[md[i] >> 4];
    hex[2 * i + 1] = digits[md[i] & 0xf];
  }
  return true;
}

}  // namespace

// Yields the object whose fields are checked. A nested "payload" object is returned as it is,
// otherwise the message is copied without its envelope keys. A "payload" that is no object stays
// as an ordinary field, and a message that is no object gives an empty one.
SignalPayload normalize_signal_payload(const Json& message) {
  if (!message.is_object()) return Json::object();
  auto inner = message.find("payload");
  if (inner != message.end() && inner->is_object()) return *inner;
  return without_envelope(message);
}

// Starts at depth 0, whereas the signing text starts its fields at 1 for the object around them.
// Throws JsonTooDeep at the depth cap.
std::optional<std::string> canonicalize_for_hmac(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string out;
  append_canonical(value, out, 0);
  return out;
}

std::string hmac_signing_text(const Json& payload) {
  std::string out;
  append_signing_text(SignalFields(payload), out);
  return out;
}

// JsonTooDeep from the signing text passes through to the caller. Only a crypto failure gives the
// empty result.
std::string compute_hmac(const Json& payload, std::string_view key) {
  std::array<char, HEX_DIGEST_LEN> hex{};
  // An empty result never matches a signature, so the signal is refused.
  if (!hmac_hex(SignalFields(payload), key, hex)) return {};
  return std::string(hex.data(), hex.size());
}

// CRYPTO_memcmp reads both texts to the end, so its time does not show where they first differ. It
// compares one common length, so unequal sizes must be turned away first.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Json ValidationCheck::to_json() const {
  Json j = {{"step", step}, {"name", name}, {"status", status}};
  if (reason) j["reason"] = *reason;
  return j;
}

// Counts only "OK" entries, so warnings and rejections are left out.
int ValidationResult::total_passed() const {
  return static_cast<int>(
      std::count_if(checks.begin(), checks.end(), [](const auto& c) { return c.status == std::string_view("OK"); }));
}

// Records the verdict but does not stop anything. The caller has to return right after it, or
// later checks would add entries to a refused signal.
void ValidationResult::reject(int step, std::string_view name, std::string_view reason) {
  passed = false;
  reject_reason = std::string(reason);
  checks.push_back(ValidationCheck{step, std::string(name), "REJECT", std::string(reason)});
  MLOG_WARNING(logger(), "Validation REJECT at step {} ({}): {}", step, name, reason);
}

// Leaves `passed` alone. The step goes on and may add its own "OK" entry, so one step number can
// appear twice.
void ValidationResult::warn(int step, std::string_view name, std::string_view message) {
  warnings.emplace_back(message);
  checks.push_back(ValidationCheck{step, std::string(name), "WARN", std::string(message)});
  MLOG_INFO(logger(), "Validation WARN at step {} ({}): {}", step, name, message);
}

void ValidationResult::ok(int step, std::string_view name) {
  checks.push_back(ValidationCheck{step, std::string(name), "OK", std::nullopt});
}

Json ValidationResult::to_json() const {
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(c.to_json());
  Json j;
  j["passed"] = passed;
  j["checks"] = std::move(list);
  // The key is present even for an accepted signal, then with null, unlike the "reason" of a
  // single check, which is omitted.
  j["reject_reason"] = reject_reason ? Json(*reject_reason) : Json(nullptr);
  j["warnings"] = warnings;
  j["total_passed"] = total_passed();
  return j;
}

namespace {

// Step 4. Returns false when the signal was rejected.
bool check_freshness(const SignalFields& p, const SettingsReader& settings, double now, ValidationResult& r) {
  constexpr int step = 4;
  constexpr const char* name = "signal_freshness";
  std::string holder;
  std::string_view created = p.stripped(kCreatedAt, holder);
  if (created.empty()) {
    r.reject(step, name, "missing_created_at_utc");
    return false;
  }
  try {
    double created_ts = parse_instant(created);
    double server_age = now - created_ts;
    static const std::string max_age_key = "max_signal_age_sec";
    // The smaller limit wins, so a signal can tighten the setting but not loosen it. With a
    // setting of 120, a signal asking for 60 gets 60 and one asking for 600 gets 120.
    std::int64_t max_age = std::min(value::whole_or(p[kMaxAgeSec], 120, 1),
                                    value::whole_or(settings.get(max_age_key, 120), 120, 1));
    // A creation time up to 10 seconds ahead of the local clock is tolerated as skew: -5 passes
    // with the warning further down, -15 is refused.
    if (server_age < -10) {
      r.reject(step, name, "signal_from_future (" + whole_seconds(server_age) + "s)");
      return false;
    }
    double effective_age = server_age;
    auto received = value::read_number(p[kReceivedAtLocal]);
    if (received && std::isfinite(*received)) {
      double age_at_reception = *received - created_ts;
      // Time spent queued locally is not held against the signal. Created at 1000, received at
      // 1005 and checked at 1200, it counts as 5 seconds old with a queue wait of 195. A reception
      // more than 10 seconds before creation is ignored, and the full age counts.
      if (age_at_reception >= -10) {
        effective_age = age_at_reception;
        double queue_wait = server_age - age_at_reception;
        if (queue_wait > 10)
          MLOG_INFO(logger(),
                    "Signal freshness: age_at_reception={}s, queue_wait={}s, total_server_age={}s (queue wait "
                    "excluded from freshness check)",
                    text::fixed(age_at_reception, 1), text::fixed(queue_wait, 1), text::fixed(server_age, 1));
      }
    }
    if (effective_age > static_cast<double>(max_age)) {
      r.reject(step, name,
               "signal_too_old (" + whole_seconds(effective_age) + "s > " + std::to_string(max_age) + "s)");
      return false;
    }
    // Uses the full age, queue wait included, so the allowance above cannot keep a signal alive
    // past this bound.
    if (server_age > HARD_MAX_SIGNAL_AGE) {
      r.reject(step, name,
               "signal_exceeded_hard_max_age (" + whole_seconds(server_age) + "s > " +
                   std::to_string(HARD_MAX_SIGNAL_AGE) + "s)");
      return false;
    }
    if (server_age < 0) r.warn(step, name, "signal_clock_skew_detected (" + whole_seconds(server_age) + "s)");
  } catch (const std::exception& e) {
    r.reject(step, name, std::string("invalid_timestamp: ") + e.what());
    return false;
  }
  r.ok(step, name);
  return true;
}

bool check_valid_until(const SignalFields& p, double now, ValidationResult& r) {
  constexpr int step = 5;
  constexpr const char* name = "valid_until";
  std::string holder;
  std::string_view until = p.stripped(kValidUntil, holder);
  if (until.empty()) {
    r.reject(step, name, "missing_valid_until_utc");
    return false;
  }
  try {
    // The instant itself still counts as valid. No queue wait is deducted here, so a signal can
    // expire while it waits.
    if (now > parse_instant(until)) {
      r.reject(step, name, "signal_expired");
      return false;
    }
  } catch (const std::exception& e) {
    r.reject(step, name, std::string("invalid_valid_until_utc: ") + e.what());
    return false;
  }
  r.ok(step, name);
  return true;
}

// A count at or above its limit setting (at least 1) rejects with "code (count/limit)".
bool check_count_limit(ValidationResult& r, int step, const char* name, const char* code, std::int64_t count,
                       const Json& limit_setting, std::int64_t fallback) {
  // With a limit of 100, a count of 99 passes and 100 is refused, so the limit is the number
  // allowed in total.
  std::int64_t limit = value::whole_or(limit_setting, fallback, 1);
  if (count >= limit) {
    r.reject(step, name, std::string(code) + " (" + std::to_string(count) + "/" + std::to_string(limit) + ")");
    return false;
  }
  r.ok(step, name);
  return true;
}

bool check_symbol(const SignalFields& p, const SettingsReader& settings, ValidationResult& r) {
  constexpr int step = 15;
  constexpr const char* name = "symbol_whitelist";
  std::string holder;
  // Upper-cased like the cached whitelist, so "spxw" matches "SPXW".
  std::string symbol = text::to_upper(p.stripped(kSymbol, holder));
  if (symbol.empty()) {
    r.reject(step, name, "missing_symbol");
    return false;
  }
  thread_local CachedList whitelist_setting(true);
  static const Json default_whitelist = Json::array({"SPXW", "SPX"});
  static const std::string whitelist_key = "symbol_whitelist";
  const auto& whitelist = whitelist_setting.items(settings.get(whitelist_key, default_whitelist));
  // An empty whitelist does not admit all symbols. It falls back to the fixed pair below, which
  // also covers a setting of an unusable type, since list_setting turns that into an empty list.
  if (!whitelist.empty()) {
    if (std::find(whitelist.begin(), whitelist.end(), symbol) == whitelist.end()) {
      r.reject(step, name, "symbol_not_whitelisted: " + symbol);
      return false;
    }
  } else if (symbol != "SPXW" && symbol != "SPX") {
    r.reject(step, name, "symbol_not_allowed: " + symbol);
    return false;
  }
  r.ok(step, name);
  return true;
}

bool check_sanity(const SignalFields& p, const SettingsReader& settings, double now, ValidationResult& r) {
  constexpr int step = 16;
  constexpr const char* name = "sanity_check";
  auto fail = [&](const std::string& reason) {
    r.reject(step, name, reason);
    return false;
  };
  std::string holder;
  if (p.stripped(kSignalId, holder).empty()) return fail("missing_signal_id");

  auto entry = positive_part(p[kEntryPrice]);
  // Covers unreadable, zero and negative prices in one reason, as positive_part has already raised
  // negatives to 0.0.
  if (!entry || !(*entry > 0)) return fail("invalid_entry_price");
  if (*entry > 1000) return fail("entry_price_out_of_range: " + text::py_float(*entry));

  auto strike = positive_part(p[kStrike]);
  if (!strike || !(*strike > 0)) return fail("invalid_strike");

  // Copied into its own string because `holder` is used again for the fields below while the
  // expiry is still needed.
  const std::string expiry(p.stripped(kExpiry, holder));
  // The length test also protects `number`, which reads positions 0 to 7 without a check of its
  // own.
  if (expiry.size() != 8 || !all_digits(expiry))
    return fail("invalid_expiry_format: '" + expiry + "' (expected YYYYMMDD)");
  auto number = [&expiry](size_t pos, size_t len) {
    int n = 0;
    for (size_t i = pos; i < pos + len; ++i) n = n * 10 + (expiry[i] - '0');
    return n;
  };
  QDate expiry_date(number(0, 4), number(4, 2), number(6, 2));
  // Eight digits can still name no real day: "20250230" is refused here.
  if (!expiry_date.isValid() || expiry_date.year() < 1) return fail("invalid_expiry_date: " + expiry);

  // Compared as New York dates, so a contract expiring today still passes after midnight UTC while
  // it is the same day there.
  QDate today = today_et(now);
  if (expiry_date < today)
    return fail("expiry_in_past: " + expiry + " (today ET: " + today.toString(Qt::ISODate).toStdString() + ")");
  std::int64_t days_ahead = today.daysTo(expiry_date);
  static const std::string days_ahead_key = "max_signal_expiry_days_ahead";
  // The lower bound of 0 permits a setting that allows only same-day expiry. With the default of
  // 7, an expiry 7 days ahead passes and one 8 days ahead is refused.
  std::int64_t limit = value::whole_or(settings.get(days_ahead_key, 7), 7, 0);
  if (days_ahead > limit)
    return fail("expiry_too_far: " + expiry + " (" + std::to_string(days_ahead) + "d > " + std::to_string(limit) +
                "d)");

  std::string right = text::to_upper(p.stripped(kRight, holder));
  if (right != "CALL" && right != "C" && right != "PUT" && right != "P")
    return fail("invalid_right: '" + value::text_of(p[kRight]) + "' (expected CALL/PUT/C/P)");

  // Both bounds are allowed values. The missing or non-positive strike has already been refused
  // above with its own reason.
  if (*strike < 100 || *strike > 20000)
    return fail("strike_out_of_range: " + text::py_float(*strike) + " (expected 100-20000)");

  std::string instrument = text::to_upper(p.stripped(kInstrumentType, holder));
  // An absent instrument type is accepted, so only a stated type other than an option is refused.
  if (!instrument.empty() && instrument != "OPT" && instrument != "OPTION" && instrument != "OPTIONS")
    return fail("unsupported_instrument_type: " + instrument);

  r.ok(step, name);
  return true;
}

}  // namespace

// Runs the steps in order and returns at the first rejection, so the last entry in `checks` names
// the step that refused. The signature comes before the field checks, so no age, symbol or price
// is judged until it matches.
ValidationResult validate_signal(const Json& signal, const SettingsReader& settings, const Clock& clock,
                                 bool ib_connected, std::int64_t open_positions, std::int64_t trades_today,
                                 const std::optional<std::string>& hmac_key) {
  ValidationResult r;
  // Sixteen steps plus the one clock-skew warning that step 4 can add.
  r.checks.reserve(17);
  // The signal as the link unwrapped it: unwrapping again here would check a
  // nested object other than the one that was de-duplicated and is executed.
  // Its envelope keys are never read as fields, so it is read in place.
  static const Json no_fields = Json::object();
  const Json& p = signal.is_object() ? signal : no_fields;
  bool has_fields = false;
  // Stops at the first key outside the envelope. A message holding only routing keys, or nothing,
  // is refused as empty.
  for (auto it = p.begin(); it != p.end() && !has_fields; ++it) has_fields = !is_envelope_key(it.key());
  if (!has_fields) {
    r.reject(0, "payload_shape", "invalid_or_empty_signal_payload");
    return r;
  }

  if (!hmac_key || hmac_key->empty()) {
    r.reject(1, "hmac_signature", "missing_hmac_key");
    return r;
  }
  const SignalFields fields(p);
  std::string holder;
  std::string_view signature = fields.stripped(kSignature, holder);
  if (signature.empty()) {
    r.reject(1, "hmac_signature", "missing_signature");
    return r;
  }
  // The expected digest is lower-case hex and the comparison is exact, so a signature in
  // upper-case hex does not match.
  std::array<char, HEX_DIGEST_LEN> expected{};
  bool computed = false;
  try {
    computed = hmac_hex(fields, *hmac_key, expected);
  } catch (const JsonTooDeep&) {
    // Nesting past the cap is reported as a bad payload shape at step 0, since no signature could
    // be computed for it.
    r.reject(0, "payload_shape", "invalid_or_empty_signal_payload");
    return r;
  }
  // A failed computation and a mismatch give the same reason. `computed` must be tested first,
  // because `expected` holds no digest when it is false.
  if (!computed || !constant_time_equals(std::string_view(expected.data(), expected.size()), signature)) {
    r.reject(1, "hmac_signature", "invalid_signature");
    return r;
  }
  r.ok(1, "hmac_signature");

  // Steps 2, 3 and 8 to 11 are entered as "OK" without any test here. They keep the numbering
  // complete, so an "OK" on them says nothing about the signal itself.
  r.ok(2, "duplicate_check_delegated");
  r.ok(3, "sequence_check_delegated");

  // Read once and passed on, so freshness, expiry and the New York date are all judged at the same
  // instant.
  double now = clock.now();
  if (!check_freshness(fields, settings, now, r)) return r;
  if (!check_valid_until(fields, now, r)) return r;

  thread_local CachedList selected_setting(false);
  static const Json no_selection = Json::array();
  static const std::string selected_key = "selected_strategies";
  const auto& selected = selected_setting.items(settings.get(selected_key, no_selection));
  // An empty selection lets each strategy through. Strategy ids are compared case-sensitively, as
  // this list is not upper-cased.
  if (!selected.empty() &&
      std::find(selected.begin(), selected.end(), fields.stripped(kStrategyId, holder)) == selected.end()) {
    r.reject(6, "strategy_check", "strategy_not_selected_by_user");
    return r;
  }
  r.ok(6, "strategy_check");

  if (!ib_connected) {
    r.reject(7, "ib_connection", "ib_not_connected");
    return r;
  }
  r.ok(7, "ib_connection");

  r.ok(8, "contract_check_delegated");
  r.ok(9, "market_hours_delegated");
  r.ok(10, "price_drift_delegated");
  r.ok(11, "spread_check_delegated");

  static const std::string daily_key = "max_daily_trades";
  if (!check_count_limit(r, 12, "daily_limit", "daily_limit_reached", trades_today, settings.get(daily_key, 100),
                         100))
    return r;

  static const std::string kill_switch_key = "kill_switch";
  if (value::truthy(settings.get(kill_switch_key, false))) {
    r.reject(13, "kill_switch", "kill_switch_active");
    return r;
  }
  r.ok(13, "kill_switch");

  static const std::string positions_key = "max_open_positions";
  if (!check_count_limit(r, 14, "max_positions", "max_positions_reached", open_positions,
                         settings.get(positions_key, 30), 30))
    return r;

  if (!check_symbol(fields, settings, r)) return r;
  if (!check_sanity(fields, settings, now, r)) return r;

  MLOG_INFO(logger(), "Validation passed: {}/16 checks OK, {} warnings", r.total_passed(), r.warnings.size());
  return r;
}

SignalValidator::SignalValidator(const SettingsReader& settings, const Clock& clock, SignalValidatorSources sources)
    : _settings(settings), _clock(clock), _sources(std::move(sources)) {}

// Gathers the live state and hands it to validate_signal. The sources are called before any check
// runs, even for a signal that is then refused at the first step.
ValidationResult SignalValidator::validate(const Json& signal, const std::string& hmac_key) const {
  // An unset connection source counts as disconnected, so signals are refused at step 7. Unset
  // counters give 0, which stays below any limit, since limits are at least 1.
  bool connected = _sources.ib_connected ? _sources.ib_connected() : false;
  std::int64_t open_positions = _sources.count_open_positions ? _sources.count_open_positions() : 0;
  std::int64_t trades_today = _sources.count_trades_today ? _sources.count_trades_today() : 0;
  return validate_signal(signal, _settings, _clock, connected, open_positions, trades_today, hmac_key);
}

}  // namespace morvane
