// The wire codec: strict fields, framing, the opening, and each message both
// ways at the versions whose gates change it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "broker/wire/framing.h"
#include "broker/wire/messages.h"
#include "support/wire_contract.h"

using namespace morvane::broker;
using namespace morvane::broker::wire;
using morvane::test::wire_spxw_call;

namespace {

// A field counts only once its closing NUL is seen, so text after the last NUL is dropped: "a\0b"
// gives one field, "a". An empty payload gives no fields, while a single NUL gives one empty
// field.
std::vector<std::string> split(const std::string& payload) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : payload) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Inverse of split(). The NUL goes after the last field as well, because it ends a field rather
// than separating two, so join({""}) is one byte long and join({}) is empty.
std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

// Encodes, decodes and encodes again, then compares bytes instead of members, so a value that this
// version does not carry cannot fail the test. The EXPECT on the type does not stop the function:
// if the decoder picked another message type, std::get throws.
template <class T>
T server_roundtrip(const T& m, int version) {
  std::string p = encode_server_message(m, version);
  auto back = decode_server_message(p, version);
  EXPECT_TRUE(std::holds_alternative<T>(back));
  EXPECT_EQ(encode_server_message(back, version), p);
  return std::get<T>(back);
}

// The same check for the client-to-server direction. Encoder and decoder must be given the same
// version, since it decides which fields are in the payload.
template <class T>
T request_roundtrip(const T& m, int version) {
  std::string p = encode_request(m, version);
  auto back = decode_request(p, version);
  EXPECT_TRUE(std::holds_alternative<T>(back));
  EXPECT_EQ(encode_request(back, version), p);
  return std::get<T>(back);
}

}  // namespace

TEST(WireFields, StrictNumbersAndUnsetForms) {
  struct Case {
    std::string text;
    const char* kind;
    double expect;  // NaN: unset; ignored when bad
    bool bad;
  };
  // NaN never equals itself, so an unset result has to be tested with std::isnan below and not
  // with EXPECT_EQ.
  const double U = std::nan("");
  // The readers differ in what they take as unset. Empty text is 0 for "int" and "dbl" but unset
  // for "int_max" and "dbl_max". The largest int, 2147483647, is unset only for the "int_max"
  // reader, while the largest double is unset even for plain "dbl". One above the largest int must
  // throw and not wrap.
  const std::vector<Case> cases = {
      {"42", "int", 42, false},
      {"-7", "int", -7, false},
      {"", "int", 0, false},
      {"+1", "int", 0, true},
      {" 1", "int", 0, true},
      {"1.0", "int", 0, true},
      {"2147483648", "int", 0, true},
      {"12abc", "int", 0, true},
      {"2147483647", "int_max", U, false},
      {"", "int_max", U, false},
      {"5", "int_max", 5, false},
      {"2.45", "dbl", 2.45, false},
      {"", "dbl", 0, false},
      {"1e3", "dbl", 1000, false},
      {"1.7976931348623157E308", "dbl", U, false},
      {"1.7976931348623157e+308", "dbl_max", U, false},
      {"", "dbl_max", U, false},
      {"nan", "dbl", 0, true},
      {"inf", "dbl_max", 0, true},
      {"-inf", "dbl", 0, true},
      {"0x10", "dbl", 0, true},
      {"1,5", "dbl", 0, true},
      {"1e999", "dbl", 0, true},
      {"1", "bool", 1, false},
      {"0", "bool", 0, false},
      {"", "bool", 0, false},
      {"true", "bool", 0, true},
      {"2", "bool", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "'");
    // Reading consumes the field, so a reader is built afresh for each case.
    FieldReader r(join({c.text}));
    std::string kind = c.kind;
    // Brings the five readers to one return type so that a single table can hold them. A double
    // holds any 32-bit int exactly, so the comparison loses nothing; UNSET_INT becomes NaN to
    // match the table.
    auto read = [&]() -> double {
      if (kind == "int") return r.integer();
      if (kind == "int_max") {
        int v = r.int_max();
        return v == UNSET_INT ? U : v;
      }
      if (kind == "dbl") return r.dbl();
      if (kind == "dbl_max") return r.dbl_max();
      return r.boolean() ? 1 : 0;
    };
    if (c.bad) {
      EXPECT_THROW(read(), DecodeError);
    } else {
      double v = read();
      if (std::isnan(c.expect))
        EXPECT_TRUE(std::isnan(v));
      else
        EXPECT_EQ(v, c.expect);
    }
  }
}

TEST(WireFields, WriterFormsAndPayloadLimits) {
  FieldWriter w;
  w.dbl(5800.0);
  w.dbl(2.45);
  // The sum is not the same double as 0.3, and it takes 17 significant digits to read back
  // unchanged. A writer that rounded to fewer would alter the value.
  w.dbl(0.1 + 0.2);
  w.dbl(std::nan(""));
  w.int_max(UNSET_INT);
  w.integer(-1);
  w.boolean(true);
  // A NUL inside a string would end the field early and shift those after it, so the writer drops
  // it and "ab" goes out. The length 3 is needed here because a plain literal would stop at the
  // NUL.
  w.str(std::string("a\0b", 3));
  EXPECT_EQ(split(w.payload()),
            (std::vector<std::string>{"5800", "2.45", "0.30000000000000004", "", "", "-1", "1", "ab"}));
  // The frame starts with the payload length as four bytes, highest first, not counting
  // themselves. The texts above have 32 characters and the eight fields add eight NULs: 40, or
  // 0x28.
  EXPECT_EQ(w.frame().substr(0, 4), std::string("\0\0\0\x28", 4));

  EXPECT_THROW(FieldReader("abc"), DecodeError);  // no field end
  EXPECT_THROW(FieldReader(""), DecodeError);
  // A run of NULs is a run of empty fields, so this payload is exactly one field over the limit.
  EXPECT_THROW(FieldReader(std::string(MAX_FIELDS + 1, '\0')), DecodeError);
  FieldReader r(join({"3", "x"}));
  EXPECT_THROW(r.count(1), DecodeError);  // 3 items cannot fit in 1 field
  FieldReader short_msg(join({"1"}));
  // This uses up the only field. The next read must throw, because returning an empty string would
  // look like a real empty field.
  short_msg.raw();
  EXPECT_THROW(short_msg.raw(), DecodeError);
}

TEST(WireFields, UnicodeEscapes) {
  // The surrogate pair d83d, de00 joins into one four-byte UTF-8 character, and an escape with too
  // few digits stays as plain text. The expected literal is split before the 5 because a hex
  // escape takes in as many hex digits as follow it.
  EXPECT_EQ(unescape_unicode("Ord\\u00e9r \\u20ac5 \\ud83d\\ude00 \\u12"), "Ord\xc3\xa9r \xe2\x82\xac" "5 \xf0\x9f\x98\x80 \\u12");
  EXPECT_EQ(escape_unicode("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\\u00e9 \\ud83d\\ude00");
  EXPECT_EQ(unescape_unicode(escape_unicode("\xe2\x82\xac plain")), "\xe2\x82\xac plain");
  // A byte that is not valid UTF-8 is left out with nothing in its place, hence the two spaces.
  EXPECT_EQ(escape_unicode("bad \xff byte"), "bad  byte");
  // A backslash meets a "u" only once the bytes between are dropped: it must
  // still go out escaped, or the text would read back as another one.
  for (std::string text : {"a\\u0041", "a\\\xb5\x92u\x0c z", "\\\\u", "end\\"}) {
    std::string once = escape_unicode(text);
    // Compares the escaped forms and not the original text, since dropped bytes cannot come back.
    // Once escaped, a text must survive any number of further trips unchanged.
    EXPECT_EQ(escape_unicode(unescape_unicode(once)), once) << once;
  }
  EXPECT_EQ(escape_unicode("a\\\xb5u"), "a\\u005cu");
  // Only a backslash followed by "u" can be mistaken for an escape, so other backslashes pass
  // through as they are.
  EXPECT_EQ(escape_unicode("a\\b"), "a\\b");
}

TEST(WireFraming, FramesAcrossReadsAndOversizedLength) {
  FrameReader fr;
  std::string two = frame(join({"1", "a"})) + frame(join({"2"}));
  // The first frame is 4 length bytes plus 4 of payload. Three bytes end inside the length itself;
  // the next three complete it and bring half the payload. Neither is enough for a message, and
  // the reader has to keep what it holds between feeds.
  fr.feed(two.substr(0, 3));
  EXPECT_FALSE(fr.next());
  EXPECT_TRUE(fr.partial());
  fr.feed(two.substr(3, 3));
  EXPECT_FALSE(fr.next());
  fr.feed(two.substr(6));
  // One feed completed both frames, but next() hands out one for each call, so a caller has to
  // loop until it returns nothing.
  EXPECT_EQ(fr.next().value(), join({"1", "a"}));
  EXPECT_EQ(fr.next().value(), join({"2"}));
  EXPECT_FALSE(fr.next());
  EXPECT_FALSE(fr.partial());

  FrameReader big;
  big.feed(std::string("\x01\x00\x00\x00", 4));  // 0x1000000 > 0xFFFFFF
  // next() returns nothing both for an illegal length and for a frame still on its way; failed()
  // tells them apart. The length alone decides, before any payload arrives.
  EXPECT_FALSE(big.next());
  EXPECT_TRUE(big.failed());
  FrameReader edge;
  edge.feed(std::string("\x00\xff\xff\xff", 4));  // the largest legal length: waits for it
  EXPECT_FALSE(edge.next());
  EXPECT_FALSE(edge.failed());
}

TEST(WireFraming, ClientHelloAndNegotiation) {
  struct Case {
    std::string bytes;
    ReadState state;
    int min, max;
  };
  // The opening is four raw bytes, "API" and a NUL, and only then a normal length-prefixed frame.
  // The explicit length 4 keeps the NUL in the string.
  auto hello = [](const std::string& body) { return std::string("API\0", 4) + frame(body); };
  // A start that can no longer match is bad at once ("APX"), while one that still can asks for
  // more ("AP"). A lone version is both ends of the range, and a reversed range is bad. The last
  // case claims 65536 bytes and is refused on the length, without waiting for a body.
  const std::vector<Case> cases = {
      {hello("v100..193"), ReadState::done, 100, 193},
      {hello("v176"), ReadState::done, 176, 176},
      {hello("v176..193 +PACEAPI"), ReadState::done, 176, 193},
      {hello("v193..176"), ReadState::bad, 0, 0},
      {hello("v1x..193"), ReadState::bad, 0, 0},
      {hello("176..193"), ReadState::bad, 0, 0},
      {std::string("APX\0", 4), ReadState::bad, 0, 0},
      {std::string("AP", 2), ReadState::need_more, 0, 0},
      {hello("v100..193").substr(0, 10), ReadState::need_more, 0, 0},
      {std::string("API\0\x00\x01\x00\x00", 8), ReadState::bad, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ClientHello h;
    std::size_t used = 0;
    EXPECT_EQ(read_client_hello(c.bytes, h, used), c.state);
    if (c.state == ReadState::done) {
      EXPECT_EQ(h.min_version, c.min);
      EXPECT_EQ(h.max_version, c.max);
      // The caller needs the exact number of bytes taken, as whatever follows them in the buffer
      // belongs to the next message.
      EXPECT_EQ(used, c.bytes.size());
    }
  }
  // The result is the highest version both sides speak, or 0 when the ranges do not meet. A client
  // at 100..193 gets 190 from a server that stops at 190; one fixed at 187 gets 0 from a server
  // that starts at 188.
  ClientHello wide{100, 193, ""}, old{100, 170, ""}, exact{187, 187, ""};
  EXPECT_EQ(negotiate_version(wide, MIN_SERVER_VERSION, TARGET_SERVER_VERSION), 193);
  EXPECT_EQ(negotiate_version(wide, MIN_SERVER_VERSION, 190), 190);
  EXPECT_EQ(negotiate_version(old, MIN_SERVER_VERSION, TARGET_SERVER_VERSION), 0);
  EXPECT_EQ(negotiate_version(exact, MIN_SERVER_VERSION, TARGET_SERVER_VERSION), 187);
  EXPECT_EQ(negotiate_version(exact, 188, TARGET_SERVER_VERSION), 0);

  ClientHello mine{MIN_SERVER_VERSION, TARGET_SERVER_VERSION, ""};
  ClientHello back;
  std::size_t used = 0;
  std::string bytes = encode_client_hello(mine);
  ASSERT_EQ(read_client_hello(bytes, back, used), ReadState::done);
  EXPECT_EQ(back.max_version, TARGET_SERVER_VERSION);

  std::string sh = encode_server_hello({190, "20260310 11:00:00 US/Eastern"});
  // The server's answer has no raw prefix, so the ordinary frame reader can take it apart.
  // decode_server_hello() expects the payload without the length.
  FrameReader fr;
  fr.feed(sh);
  auto h = decode_server_hello(fr.next().value());
  EXPECT_EQ(h.version, 190);
  EXPECT_EQ(h.connection_time, "20260310 11:00:00 US/Eastern");
}

// Exact field layouts of small messages, both ways.
TEST(WireMessages, ExactLayouts) {
  // The flag must agree with what the variant holds, because std::get throws on the wrong
  // alternative. That is why the table wraps its messages in Request(...) or ServerMessage(...).
  struct Case {
    const char* name;
    bool request;
    std::variant<Request, ServerMessage> message;
    int version;
    std::vector<std::string> fields;
  };
  CancelOrder cancel;
  cancel.order_id = 7;
  ErrorMessage error{12, 201, "Order rejected - reason:caf\xc3\xa9", ""};
  TickPrice bid{5, tick::DELAYED_BID, 2.4, 10, 0};
  PositionData pos;
  pos.position.account = "DU1234567";
  pos.position.contract = wire_spxw_call();
  // Leaves an empty slot between the multiplier "100" and the currency "USD" in the expected
  // fields.
  pos.position.contract.exchange = "";
  pos.position.position = -2;
  pos.position.avg_cost = 245.5;
  // Versions sit on both sides of a gate. The cancel has four fields at 186, seven at 187 and four
  // again at 190; at 192 it loses its "1" after the message id and gains two at the end. In the
  // option computation the NaN greek goes out as -2 and the trailing NaN as -1, while a theta of
  // -3 is sent as a real value.
  const std::vector<Case> cases = {
      {"cancel before CME tagging", true, Request(cancel), 186, {"4", "1", "7", ""}},
      {"cancel with RFQ fields", true, Request(cancel), 187, {"4", "1", "7", "", "", "", ""}},
      {"cancel, RFQ fields gone", true, Request(cancel), 190, {"4", "1", "7", ""}},
      {"cancel without version", true, Request(cancel), 192, {"4", "7", "", "", ""}},
      {"global cancel", true, Request(ReqGlobalCancel{}), 191, {"58", "1"}},
      {"global cancel tagged", true, Request(ReqGlobalCancel{}), 192, {"58", "", ""}},
      {"start", true, Request(StartApi{10, ""}), 176, {"71", "2", "10", ""}},
      {"option params", true, Request(ReqSecDefOptParams{3, "SPX", "", "IND", 416904}), 193,
       {"78", "3", "SPX", "", "IND", "416904"}},
      {"error", false, ServerMessage(error), 193,
       {"4", "2", "12", "201", "Order rejected - reason:caf\\u00e9", ""}},
      {"tick price", false, ServerMessage(bid), 176, {"1", "6", "5", "66", "2.4", "10", "0"}},
      {"position", false, ServerMessage(pos), 176,
       {"61", "3", "DU1234567", "700000123", "SPX", "OPT", "20260310", "5800", "C", "100", "", "USD",
        "SPXW  260310C05800000", "SPXW", "-2", "245.5"}},
      {"managed accounts", false, ServerMessage(ManagedAccounts{{"DU1", "DU2"}}), 176, {"15", "1", "DU1,DU2"}},
      {"market data type", false, ServerMessage(MarketDataType{5, 3}), 176, {"58", "1", "5", "3"}},
      {"option computation", false,
       ServerMessage(TickOptionComputation{5, tick::MODEL_OPTION, 0, OptionGreeks{0.2, 0.5, std::nan(""), 1.5, -3, 2.45, 5800}, std::nan("")}),
       176, {"21", "5", "13", "0", "0.2", "0.5", "2.45", "-1", "-2", "1.5", "-3", "5800"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request) {
      const auto& m = std::get<Request>(c.message);
      // Compared with fields written out by hand: a round trip alone would pass if encoder and
      // decoder shared the same mistake.
      EXPECT_EQ(split(encode_request(m, c.version)), c.fields);
      EXPECT_EQ(encode_request(decode_request(join(c.fields), c.version), c.version), join(c.fields));
    } else {
      const auto& m = std::get<ServerMessage>(c.message);
      EXPECT_EQ(split(encode_server_message(m, c.version)), c.fields);
      EXPECT_EQ(encode_server_message(decode_server_message(join(c.fields), c.version), c.version), join(c.fields));
    }
  }
  // Picks the "error" row by position, so adding or removing a row above it means changing this
  // index.
  auto e = std::get<ErrorMessage>(decode_server_message(join(cases[8].fields), 193));
  EXPECT_EQ(e.text, "Order rejected - reason:caf\xc3\xa9");
  // The unset marks depend on the field: -1 for implied volatility and underlying price, -2 for
  // delta, where -1 is a possible real value.
  auto g = std::get<TickOptionComputation>(
      decode_server_message(join({"21", "5", "13", "0", "-1", "-2", "-1", "-1", "-2", "-2", "-2", "-1"}), 176));
  EXPECT_TRUE(std::isnan(g.greeks.implied_vol) && std::isnan(g.greeks.delta) && std::isnan(g.greeks.und_price));
}

// The gates that add or remove fields, as field counts between neighbours.
TEST(WireMessages, VersionGatesChangeFieldCounts) {
  PlaceOrder po;
  po.contract = wire_spxw_call();
  po.order.order_id = 11;
  po.order.action = "BUY";
  po.order.total_quantity = 1;
  po.order.order_type = "LMT";
  po.order.lmt_price = 2.45;
  // Counting fields against the version just before shows a gate without fixing the full layout.
  // It shows the net change only: a gate that added and removed equally many would go unnoticed.
  auto place = [&](int v) { return split(encode_request(po, v)).size(); };
  EXPECT_EQ(place(177), place(176) - 1);  // advisor profile gone
  EXPECT_EQ(place(183), place(182) + 1);  // customer account
  EXPECT_EQ(place(184), place(183) + 1);  // professional customer
  EXPECT_EQ(place(187), place(186) + 2);  // RFQ fields
  EXPECT_EQ(place(189), place(188) + 1);  // include overnight
  EXPECT_EQ(place(190), place(189) - 2);  // RFQ fields undone
  EXPECT_EQ(place(192), place(191) + 1);  // manual order indicator

  OpenOrder oo;
  oo.contract = wire_spxw_call();
  oo.order = po.order;
  oo.status = "Submitted";
  auto open = [&](int v) { return split(encode_server_message(oo, v)).size(); };
  EXPECT_EQ(open(177), open(176) - 1);
  EXPECT_EQ(open(183), open(182) + 1);
  EXPECT_EQ(open(184), open(183) + 1);
  EXPECT_EQ(open(185), open(184) + 1);
  EXPECT_EQ(open(187), open(186));  // quote-request fields never reach open orders
  EXPECT_EQ(open(189), open(188) + 1);
  EXPECT_EQ(open(193), open(192) + 2);

  ContractData cd;
  cd.details.contract = wire_spxw_call();
  auto details = [&](int v) { return split(encode_server_message(cd, v)).size(); };
  EXPECT_EQ(details(182), details(181) + 1);
  EXPECT_EQ(details(186), details(185) + 1);
  ContractData fund = cd;
  // The copy differs from the other details message only in its type. Comparing it with itself at
  // 178 leaves just the 17 fields that the version gate adds for a fund.
  fund.details.contract.sec_type = "FUND";
  EXPECT_EQ(split(encode_server_message(fund, 179)).size(), split(encode_server_message(fund, 178)).size() + 17);

  ExecutionData ex;
  ex.exec.contract = wire_spxw_call();
  ex.exec.exec_id = "0001";
  ex.exec.time = 1773154800;
  auto exec = [&](int v) { return split(encode_server_message(ex, v)).size(); };
  EXPECT_EQ(exec(178), exec(177) + 1);

  SymbolSamples ss;
  // One sample is needed, since an empty list would have no per-sample fields to count.
  ss.descriptions.resize(1);
  EXPECT_EQ(split(encode_server_message(ss, 176)).size(), 11u);  // description and issuer id from 176
  ReqContractDetails rcd;
  EXPECT_EQ(split(encode_request(rcd, 176)).size(), 19u);
}

TEST(WireMessages, OrdersRoundTripAtEveryVersion) {
  PlaceOrder po;
  po.contract = wire_spxw_call();
  Order& o = po.order;
  o.order_id = 42;
  o.action = "SELL";
  o.total_quantity = 3;
  o.order_type = "STP LMT";
  o.lmt_price = 1.15;
  o.aux_price = 1.2;
  o.tif = "GTD";
  o.good_till_date = "20260310-20:00:00";
  o.outside_rth = true;
  o.open_close = "C";
  o.order_ref = "sig-1_sl";
  o.oca_group = "oca-1";
  o.oca_type = 1;
  o.account = "DU1234567";
  o.transmit = false;
  o.parent_id = 41;
  // Runs through each version in the supported range. If encoder and decoder disagree on one gate,
  // the fields behind it shift, so the error tends to surface far from its cause.
  for (int v = MIN_SERVER_VERSION; v <= TARGET_SERVER_VERSION; ++v) {
    SCOPED_TRACE(v);
    auto back = request_roundtrip(po, v);
    // The helper has already matched the bytes, but a member that both sides left out would pass
    // there. These checks compare with the values that were set.
    const Order& b = back.order;
    EXPECT_EQ(b.order_id, 42);
    EXPECT_EQ(b.action, "SELL");
    EXPECT_EQ(b.total_quantity, 3);
    EXPECT_EQ(b.order_type, "STP LMT");
    EXPECT_EQ(b.lmt_price, 1.15);
    EXPECT_EQ(b.aux_price, 1.2);
    EXPECT_EQ(b.good_till_date, o.good_till_date);
    EXPECT_TRUE(b.outside_rth);
    EXPECT_EQ(b.order_ref, o.order_ref);
    EXPECT_EQ(b.oca_group, "oca-1");
    EXPECT_EQ(b.oca_type, 1);
    EXPECT_EQ(b.account, "DU1234567");
    EXPECT_FALSE(b.transmit);
    EXPECT_EQ(b.parent_id, 41);
    EXPECT_EQ(back.contract.local_symbol, po.contract.local_symbol);
    EXPECT_EQ(back.contract.con_id, po.contract.con_id);

    OpenOrder oo;
    oo.contract = po.contract;
    oo.order = o;
    // Set on the copy in the open order. o refers into po, which has to stay the same for the next
    // version in the loop.
    oo.order.client_id = 10;
    // Below 2147483647, so it fits the 32-bit form used by versions before the wider perm ids.
    oo.order.perm_id = 1900000005;
    oo.status = "PreSubmitted";
    auto ob = server_roundtrip(oo, v);
    EXPECT_EQ(ob.order.perm_id, 1900000005);
    EXPECT_EQ(ob.order.client_id, 10);
    EXPECT_EQ(ob.status, "PreSubmitted");
    EXPECT_EQ(ob.order.oca_group, "oca-1");
    EXPECT_EQ(ob.order.aux_price, 1.2);
  }
  // A market order has no prices: they travel empty and read back as 0.
  PlaceOrder mkt = po;
  mkt.order.order_type = "MKT";
  mkt.order.lmt_price = 0;
  mkt.order.aux_price = 0;
  auto f = split(encode_request(mkt, 193));
  // Positions 19 and 20 are the limit and aux price in the layout of version 193; they need not
  // hold for another version.
  EXPECT_EQ(f[19], "");
  EXPECT_EQ(f[20], "");
  EXPECT_EQ(request_roundtrip(mkt, 193).order.lmt_price, 0.0);
}

TEST(WireMessages, PermIdsBeyond32BitsOnlyFromTheirGate) {
  OrderStatusMessage st;
  st.status.order_id = 3;
  st.status.status = "Filled";
  // Does not fit in 32 bits. From the gate on it must come back whole; one version earlier the
  // same bytes must be refused and not cut down to a wrong id.
  st.status.perm_id = 5000000000L;
  st.status.filled = 1;
  st.status.remaining = 0;
  EXPECT_EQ(server_roundtrip(st, gate::PERM_ID_AS_LONG).status.perm_id, 5000000000L);
  std::string p = encode_server_message(st, gate::PERM_ID_AS_LONG);
  EXPECT_THROW(decode_server_message(p, gate::PERM_ID_AS_LONG - 1), DecodeError);
}

TEST(WireMessages, ServerMessagesRoundTrip) {
  ContractData cd;
  cd.req_id = 4;
  cd.details.contract = wire_spxw_call();
  cd.details.min_tick = 0.05;
  cd.details.long_name = "S&P 500 Stock Index";
  cd.details.time_zone_id = "US/Central";
  cd.details.trading_hours = "20260310:0830-20260310:1500";
  cd.details.under_con_id = 416904;
  cd.last_trade_date = "20260310";
  cd.ineligibility_reasons = {{"1", "why"}};
  auto c = server_roundtrip(cd, 193);
  EXPECT_EQ(c.details.contract.con_id, 700000123);
  EXPECT_EQ(c.details.min_tick, 0.05);
  EXPECT_EQ(c.ineligibility_reasons.size(), 1u);
  // The reasons come in at 186, so at 185 the encoder leaves them out. The helper still passes, as
  // both encodings lack them, and the decoded list is empty.
  EXPECT_TRUE(server_roundtrip(cd, 185).ineligibility_reasons.empty());

  ExecutionData ex;
  ex.req_id = -1;
  ex.exec.contract = wire_spxw_call();
  ex.exec.exec_id = "0000e1.01";
  ex.exec.time = 1773154800;  // 2026-03-10 15:00 UTC
  ex.exec.account = "DU1234567";
  ex.exec.side = "BOT";
  ex.exec.shares = 2;
  ex.exec.price = 2.45;
  ex.exec.perm_id = 1900000001;
  ex.exec.client_id = 10;
  ex.exec.order_id = 5;
  ex.exec.cum_qty = 2;
  ex.exec.avg_price = 2.45;
  auto e = server_roundtrip(ex, 178);
  // The text was not set above: it is made from exec.time. New York is four hours behind UTC on
  // that date, so 15:00 UTC reads 11:00.
  EXPECT_EQ(e.time_text, "20260310 11:00:00 US/Eastern");
  EXPECT_EQ(e.exec.time, 1773154800);
  EXPECT_EQ(e.exec.price, 2.45);

  SecDefOptParameter sd{9, OptionChain{"SMART", 416904, "SPXW", "100", {"20260310", "20260311"}, {5795, 5800}}};
  EXPECT_EQ(server_roundtrip(sd, 176).chain.strikes, (std::vector<double>{5795, 5800}));

  HistoricalData hd;
  hd.req_id = 8;
  hd.start = "20260309 11:00:00 US/Eastern";
  hd.end = "20260310 11:00:00 US/Eastern";
  hd.bars.push_back({"1773154800", Bar{1773154800, 5800, 5810, 5795, 5805, 1000, 5802.5, 12}});
  EXPECT_EQ(server_roundtrip(hd, 176).bars.at(0).bar.count, 12);

  // The form with a dash is read as UTC, and digits alone as seconds since 1970. Without the dash
  // the text is neither, so there is no result.
  EXPECT_EQ(parse_wire_time("20260310-15:00:00").value(), 1773154800);
  EXPECT_EQ(parse_wire_time("1773154800").value(), 1773154800);
  EXPECT_FALSE(parse_wire_time("2026031015:00:00"));
}

TEST(WireMessages, MalformedAndUnknownPayloads) {
  std::string good = encode_request(ReqMktData{5, wire_spxw_call(), "101", false, false}, 193);
  auto fields = split(good);
  struct Case {
    const char* name;
    std::string payload;
    bool unknown;
  };
  // Changes one field of a valid message, so a failure can come only from that field.
  auto with = [&](std::size_t at, const std::string& v) {
    auto f = fields;
    f[at] = v;
    return join(f);
  };
  auto cut = [&](std::size_t n) { return join(std::vector<std::string>(fields.begin(), fields.begin() + n)); };
  // Field 2 is the request id and field 7 the strike. The flag is counted from the end. A surplus
  // field is as wrong as a lacking one, and the last case only loses its final NUL.
  const std::vector<Case> cases = {
      {"unknown id", join({"999", "1"}), true},
      {"bad id", join({"x"}), false},
      {"bad request id", with(2, "5x"), false},
      {"bad strike", with(7, "five"), false},
      {"short", cut(10), false},
      {"extra field", good + std::string("x\0", 2), false},
      {"bad flag", with(fields.size() - 3, "yes"), false},
      {"no field end", good.substr(0, good.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An id that is well formed but not known has its own exception type, so a caller can tell it
    // from a damaged message; "x" as an id is damage.
    if (c.unknown)
      EXPECT_THROW(decode_request(c.payload, 193), UnknownMessage);
    else
      EXPECT_THROW(decode_request(c.payload, 193), DecodeError);
  }
  EXPECT_EQ(peek_message_id(good), req::REQ_MKT_DATA);
  // A combo-leg count that cannot fit in the rest of the message.
  ReqMktData bag{5, wire_spxw_call(), "", false, false};
  // With this type the message carries a leg count, at field 15 in the layout of version 193.
  bag.contract.sec_type = "BAG";
  auto bf = split(encode_request(bag, 193));
  bf[15] = "100000";
  EXPECT_THROW(decode_request(join(bf), 193), DecodeError);
}
