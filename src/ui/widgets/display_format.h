#pragma once
// Display texts of the position rows, the P&L statistics and the charts.
// Numbers are written in the C locale; a value that is missing, does not read
// as a number or is not finite shows as "—". Nothing here throws.
#include <QString>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace morvane::ui {

inline const QString kDash = QStringLiteral("\u2014");

// A number from a number or a numeric text; empty when it is not finite.
std::optional<double> read_finite(const Json& value);
// A whole number: a finite number cut toward zero, or a text of a whole number.
std::optional<long long> read_whole_display(const Json& value);

QString _format_price(const Json& value);  // $1,234.50
QString _format_pct(const Json& value);    // +1.23%
QString _format_money(const Json& value);  // +$1,234.56, -$12.50
QString _format_qty(const Json& value);    // 3
QString _format_age(const Json& value);    // 45s, 12m, 1h5m
QString _money(const Json& value);         // +$1,235
QString _short_money(const Json& value);   // $12.3k, -$850
QString _money(double value);
QString _short_money(double value);

// The value of the first key that is not missing, null, empty or zero; else
// the last key's value (null when missing).
Json chain_value(const Json& record, std::initializer_list<std::string_view> keys);
// The value of the first key that is not missing or null; else null.
Json present_value(const Json& record, std::initializer_list<std::string_view> keys);
// The value as display text: text as itself, null as "—", numbers as numbers.
QString plain_text(const Json& value);

// "SPXW 5800 C 20260320", from `contract`, `symbol_display` or the parts.
QString contract_text(const Json& record);
// HH:MM cut from stored close-time text.
QString closed_trade_time(const Json& record);

}  // namespace morvane::ui
