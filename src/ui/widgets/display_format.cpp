/*
 * Turns fields of JSON records into the short texts the widgets show. The number formatters first
 * pass a value through read_finite or read_whole_display, and an empty result becomes kDash.
 * chain_value and present_value choose among several possible keys of a record, the first by truth
 * and the second by presence. contract_text and closed_trade_time put these pieces together for a
 * whole record.
 */
#include "ui/widgets/display_format.h"

#include <cmath>

#include "common/text_format.h"
#include "common/value_read.h"

namespace morvane::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Accepts an optional sign, then digits or underscores: "-1_000" passes, while "12.0", "+" and an
// empty text do not. It is only a filter; the number reader still has to accept the text.
bool is_whole_text(const std::string& raw) {
  std::string t = value::strip(raw);
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i)
    if ((t[i] < '0' || t[i] > '9') && t[i] != '_') return false;
  return true;
}

// Missing keys and records that are not objects yield one static null, so the returned reference
// stays valid without a check by the caller. A found value lives only as long as `record`.
const Json& member(const Json& record, std::string_view key) {
  static const Json null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(std::string(key));
  return it == record.end() ? null_value : *it;
}

}  // namespace

std::optional<double> read_finite(const Json& value) {
  auto n = value::read_number(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

std::optional<long long> read_whole_display(const Json& value) {
  if (value.is_string() && !is_whole_text(value.get<std::string>())) return std::nullopt;
  if (!read_finite(value)) return std::nullopt;
  auto w = value::read_whole(value);
  if (!w) return std::nullopt;
  return static_cast<long long>(*w);
}

QString _format_price(const Json& value) {
  auto v = read_finite(value);
  return v ? q(text::money(*v, 2)) : kDash;
}

QString _format_pct(const Json& value) {
  auto v = read_finite(value);
  if (!v) return kDash;
  // The sign is read from the rounded text, not from the number, so a text that already has its
  // minus never gets a plus as well.
  std::string s = text::fixed(*v, 2);
  return q((s.rfind('-', 0) == 0 ? s : "+" + s) + "%");
}

QString _format_money(const Json& value) {
  auto v = read_finite(value);
  if (!v) return kDash;
  // The magnitude is formatted apart from its sign so that the minus stands before the dollar
  // sign.
  return q(std::string(*v < 0 ? "-" : "+") + "$" + text::grouped(std::fabs(*v), 2));
}

QString _format_qty(const Json& value) {
  auto v = read_whole_display(value);
  return v ? QString::number(*v) : kDash;
}

QString _format_age(const Json& value) {
  auto v = read_whole_display(value);
  if (!v) return kDash;
  long long s = *v;
  if (s < 60) return QString::number(s) + "s";
  if (s < 3600) return QString::number(s / 60) + "m";
  // 3900 seconds give 3900 / 3600 = 1 and 300 / 60 = 5, so "1h5m". There is no day unit: 90000
  // seconds show as "25h0m".
  return QString::number(s / 3600) + "h" + QString::number((s % 3600) / 60) + "m";
}

QString _money(double v) {
  if (!std::isfinite(v)) return kDash;
  return q(std::string(v < 0 ? "-" : "+") + "$" + text::grouped(std::fabs(v), 0));
}

QString _short_money(double v) {
  if (!std::isfinite(v)) return kDash;
  double a = std::fabs(v);
  // From 10000 up the amount is shown in thousands: 12345 becomes 12.345 and then "$12.3k". Unlike
  // _money, a gain gets no plus.
  std::string body = a >= 10000 ? text::grouped(a / 1000.0, 1) + "k" : text::grouped(a, 0);
  return q(std::string(v < 0 ? "-" : "") + "$" + body);
}

QString _money(const Json& value) {
  auto v = read_finite(value);
  return v ? _money(*v) : kDash;
}

QString _short_money(const Json& value) {
  auto v = read_finite(value);
  return v ? _short_money(*v) : kDash;
}

Json chain_value(const Json& record, std::initializer_list<std::string_view> keys) {
  Json last;
  for (auto key : keys) {
    const Json& v = member(record, key);
    if (value::truthy(v)) return v;
    // Keeps the falsy value too, so a zero under the last key comes back as zero and not as null.
    last = v;
  }
  return last;
}

Json present_value(const Json& record, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& v = member(record, key);
    // Only null is passed over; a zero or an empty text counts as present, unlike in chain_value.
    if (!v.is_null()) return v;
  }
  return Json();
}

QString plain_text(const Json& value) {
  if (value.is_null()) return kDash;
  if (value.is_string()) return q(value.get<std::string>());
  return q(text::py_str(value));
}

QString contract_text(const Json& record) {
  for (auto key : {"contract", "symbol_display"}) {
    const Json& v = member(record, key);
    if (value::truthy(v)) return plain_text(v);
  }
  const Json& symbol = member(record, "symbol");
  if (!value::truthy(symbol)) return kDash;
  QString out = plain_text(symbol);
  const Json& strike = member(record, "strike");
  if (!value::truthy(strike)) return out;
  auto n = read_finite(strike);
  // Catches a zero strike that came as text such as "0", which is not empty and so got past the
  // truth test above.
  if (n && *n == 0) return out;
  // Six significant digits without trailing zeros: 5800.0 gives "5800" and 5802.5 gives "5802.5".
  QString strike_text = n ? QString::number(*n, 'g', 6) : plain_text(strike);
  const Json& right = member(record, "right");
  QString right_text = value::truthy(right) ? plain_text(right).left(1) : QString();
  const Json& expiry = member(record, "expiry");
  QString expiry_text = expiry.is_null() ? QString() : plain_text(expiry);
  return out + " " + strike_text + " " + right_text + " " + expiry_text;
}

QString closed_trade_time(const Json& record) {
  Json short_time = chain_value(record, {"exit_time_short", "close_time_short"});
  if (value::truthy(short_time)) return plain_text(short_time);
  Json stamp = chain_value(record, {"closed_at", "exit_time"});
  if (!value::truthy(stamp)) return kDash;
  QString text = plain_text(stamp);
  qsizetype t = text.indexOf('T');
  // With the 'T' at index 10, characters 11 to 15 are the hour and minute. The text is only cut,
  // with no time zone conversion; a stamp with neither 'T' nor blank is taken to start with the
  // time.
  if (t >= 0) return text.mid(t + 1, 5);
  qsizetype b = text.indexOf(' ');
  if (b >= 0) return text.mid(b + 1, 5);
  return text.left(5);
}

}  // namespace morvane::ui
