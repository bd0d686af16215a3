// The frames @stoqey/ib sends for a set of calls, caught by a raw capture
// peer at one server version (FRAMES_VERSION), against the frames this
// program's socket client sends for the same calls (printed by the program
// named in WIRE_FRAMES), field for field.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const net = require('node:net');
const { IBApi, EventName } = require('@stoqey/ib');

const DUMPER = process.env.WIRE_FRAMES;
const VERSION = Number(process.env.FRAMES_VERSION || 193);
const LIMIT_MS = 15000;

function waitFor(pred, what, limit = LIMIT_MS) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const tick = () => {
      const v = pred();
      if (v) return resolve(v);
      if (Date.now() - t0 > limit) return reject(new Error('timed out waiting for ' + what));
      setTimeout(tick, 5);
    };
    tick();
  });
}

function frame(fields) {
  const body = Buffer.from(fields.map((f) => f + '\0').join(''), 'utf8');
  const len = Buffer.alloc(4);
  len.writeInt32BE(body.length);
  return Buffer.concat([len, body]);
}

function fieldsOf(payload) {
  const parts = payload.split('\0');
  if (parts[parts.length - 1] === '') parts.pop();
  return parts;
}

// A gateway that greets at VERSION, reports an id and an account, and keeps
// every frame the client sends.
class CapturePeer {
  start() {
    this.frames = [];
    this.server = net.createServer((sock) => {
      this.sock = sock;
      let buf = Buffer.alloc(0);
      let greeted = false;
      sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        if (!greeted) {
          if (buf.length < 8) return;
          const n = buf.readInt32BE(4);
          if (buf.length < 8 + n) return;
          this.opening = buf.subarray(0, 8 + n).toString('latin1');
          buf = buf.subarray(8 + n);
          greeted = true;
          sock.write(frame([String(VERSION), '20260310 11:00:00 US/Eastern']));
          sock.write(frame(['9', '1', '1']));
          sock.write(frame(['15', '1', 'DU1234567']));
        }
        while (buf.length >= 4) {
          const n = buf.readInt32BE(0);
          if (buf.length < 4 + n) break;
          this.frames.push(fieldsOf(buf.subarray(4, 4 + n).toString('utf8')));
          buf = buf.subarray(4 + n);
        }
      });
      sock.on('error', () => {});
    });
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
  }

  stop() {
    if (this.sock) this.sock.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// The protocol's unset integer and double: the broker API sends them empty,
// @stoqey/ib sometimes as the values themselves; a gateway reads both as unset.
const UNSET = new Set(['2147483647', '1.7976931348623157e+308']);

// Equal texts, or two numbers of the same value ("5800" and "5800.0").
function sameField(a, b) {
  if (UNSET.has(a)) a = '';
  if (UNSET.has(b)) b = '';
  if (a === b) return true;
  if (a === '' || b === '') return false;
  const x = Number(a);
  const y = Number(b);
  return Number.isFinite(x) && Number.isFinite(y) && x === y;
}

const CONTRACT = {
  conId: 700000123, symbol: 'SPX', secType: 'OPT', lastTradeDateOrContractMonth: '20260310', strike: 5800,
  right: 'C', multiplier: 100, exchange: 'SMART', currency: 'USD', localSymbol: 'SPXW  260310C05800000',
  tradingClass: 'SPXW', includeExpired: false,
};
// The neutral values our order paths send for every field they do not set
// (the broker API's own defaults); @stoqey/ib sends an absent field empty.
const NEUTRAL = {
  origin: 0, blockOrder: false, sweepToFill: false, triggerMethod: 0, hidden: false,
  discretionaryAmt: 0, shortSaleSlot: 0, exemptCode: -1, allOrNone: false, eTradeOnly: false, firmQuoteOnly: false,
  overridePercentageConstraints: false, continuousUpdate: false, deltaNeutralShortSale: false,
  deltaNeutralShortSaleSlot: 0, scaleAutoReset: false, scaleRandomPercent: false, whatIf: false, notHeld: false,
  optOutSmartRouting: false, solicited: false, randomizeSize: false, randomizePrice: false,
  dontUseAutoPriceForHedge: false, isOmsContainer: false, discretionaryUpToLimitPrice: false, autoCancelParent: false,
  imbalanceOnly: false, includeOvernight: false, professionalCustomer: false, usePriceMgmtAlgo: false,
  adjustableTrailingUnit: 0,
};
const LIMIT_ORDER = {
  ...NEUTRAL,
  action: 'BUY', totalQuantity: 2, orderType: 'LMT', lmtPrice: 2.45, tif: 'GTD', goodTillDate: '20260310-15:10:00',
  outsideRth: false, openClose: 'O', orderRef: 'entry_1', ocaGroup: 'oca_1', ocaType: 1, account: 'DU1234567',
  parentId: 0, transmit: true,
};
const STOP_ORDER = {
  ...LIMIT_ORDER, action: 'SELL', orderType: 'STP', lmtPrice: undefined, auxPrice: 1.5, tif: 'GTC',
  goodTillDate: '', openClose: 'C', orderRef: 'entry_1_sl',
};

// The calls, in the order made; start_api is sent by the connect itself.
const CALLS = [
  ['req_positions', (ib) => ib.reqPositions()],
  ['req_open_orders', (ib) => ib.reqOpenOrders()],
  ['req_executions', (ib) => ib.reqExecutions(11, { clientId: 10 })],
  ['req_contract_details', (ib) => ib.reqContractDetails(12, CONTRACT)],
  ['req_sec_def_opt_params', (ib) => ib.reqSecDefOptParams(13, 'SPX', '', 'IND', 416904)],
  ['req_matching_symbols', (ib) => ib.reqMatchingSymbols(14, 'SPX')],
  ['req_account_summary', (ib) => ib.reqAccountSummary(15, 'All', '')],
  ['cancel_account_summary', (ib) => ib.cancelAccountSummary(15)],
  ['req_market_data_type', (ib) => ib.reqMarketDataType(3)],
  ['req_mkt_data', (ib) => ib.reqMktData(16, CONTRACT, '101', false, false)],
  ['cancel_mkt_data', (ib) => ib.cancelMktData(16)],
  ['req_historical_data', (ib) => ib.reqHistoricalData(17, CONTRACT, '', '1 D', '5 mins', 'TRADES', 1, 2, false)],
  ['place_order_limit', (ib) => ib.placeOrder(21, CONTRACT, LIMIT_ORDER)],
  ['place_order_stop', (ib) => ib.placeOrder(22, CONTRACT, STOP_ORDER)],
  ['cancel_order', (ib) => ib.cancelOrder(21)],
];

describe(`our frames equal @stoqey/ib's at server version ${VERSION}`, () => {
  const peer = new CapturePeer();
  let ib;
  const theirs = {};
  let ours;

  before(async () => {
    assert.ok(DUMPER, 'WIRE_FRAMES names the frame printer');
    ours = JSON.parse(execFileSync(DUMPER, [String(VERSION)], { encoding: 'utf8' }));
    const port = await peer.start();
    ib = new IBApi({ host: '127.0.0.1', port, clientId: 10 });
    let nextId = 0;
    ib.on(EventName.nextValidId, (id) => { nextId = id; });
    ib.on(EventName.error, () => {});
    ib.connect();
    await waitFor(() => nextId > 0 && peer.frames.length >= 1, 'the start of the API');
    theirs.start_api = peer.frames[0];
    for (const [name, call] of CALLS) {
      const before = peer.frames.length;
      call(ib);
      await waitFor(() => peer.frames.length > before, name);
      theirs[name] = peer.frames[before];
    }
  });

  after(async () => {
    if (ib) ib.disconnect();
    await peer.stop();
  });

  it('asks for the versions this client speaks', () => {
    assert.match(peer.opening, /^API\0....v\d+\.\.\d+$/s);
  });

  for (const name of ['start_api', ...CALLS.map(([n]) => n)]) {
    it(name, () => {
      const a = ours[name];
      const b = theirs[name];
      assert.ok(a, 'no frame of ours for ' + name);
      const diffs = [];
      for (let i = 0; i < Math.max(a.length, b.length); ++i)
        if (!sameField(a[i] ?? '<none>', b[i] ?? '<none>')) diffs.push(`field ${i}: ours ${JSON.stringify(a[i])}, theirs ${JSON.stringify(b[i])}`);
      assert.deepEqual(diffs, [], `${name}: ours ${JSON.stringify(a)}\n theirs ${JSON.stringify(b)}`);
    });
  }
});
