// An independent client of the broker protocol (@stoqey/ib) against
// morvane-simgw at one server version (SIMGW_VERSION). Every value decoded
// here is compared with what the gateway's control channel reports, and every
// order field sent with what the exchange's journal recorded.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { IBApi, EventName } = require('@stoqey/ib');

const PROGRAM = process.env.SIMGW;
const VERSION = Number(process.env.SIMGW_VERSION || 193);
const START = 1773154800; // Tue 2026-03-10 11:00 New York
const TODAY = '20260310';
const THIRD_FRIDAY = '20260320';
const LIMIT_MS = 15000;

function waitFor(pred, what, limit = LIMIT_MS) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const tick = () => {
      let v;
      try {
        v = pred();
      } catch (e) {
        return reject(e);
      }
      if (v) return resolve(v);
      if (Date.now() - t0 > limit) return reject(new Error('timed out waiting for ' + what));
      setTimeout(tick, 5);
    };
    tick();
  });
}

class Gateway {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'simgw-interop-'));
    const ready = path.join(this.dir, 'ready.json');
    this.proc = spawn(PROGRAM, ['--listen', '127.0.0.1:0', '--control', '127.0.0.1:0', '--ready-file', ready,
      '--market', 'still', '--start', String(START), '--max-version', String(VERSION)],
    { stdio: ['ignore', 'ignore', 'inherit'] });
    this.exited = null;
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; });
    await waitFor(() => fs.existsSync(ready) || this.exited, 'the ready file');
    assert.equal(this.exited, null, 'morvane-simgw ended early');
    this.ready = JSON.parse(fs.readFileSync(ready, 'utf8'));
    this.port = this.ready.listen[0];
    this.sock = net.connect(this.ready.control, '127.0.0.1');
    await new Promise((resolve, reject) => { this.sock.once('connect', resolve); this.sock.once('error', reject); });
    this.pending = [];
    this.buf = '';
    this.sock.on('data', (d) => {
      this.buf += d;
      let nl;
      while ((nl = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, nl);
        this.buf = this.buf.slice(nl + 1);
        this.pending.shift()(JSON.parse(line));
      }
    });
  }

  // One control command; its result, or a thrown error.
  async control(cmd, args = {}) {
    const answer = await new Promise((resolve) => {
      this.pending.push(resolve);
      this.sock.write(JSON.stringify({ cmd, ...args }) + '\n');
    });
    if (!answer.ok) throw new Error(cmd + ': ' + answer.error);
    return answer.result;
  }

  async stop() {
    if (this.sock) this.sock.destroy();
    if (this.proc && !this.exited) {
      this.proc.kill('SIGTERM');
      await waitFor(() => this.exited, 'the gateway to end');
      assert.equal(this.exited.code, 0);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A connected @stoqey/ib client that records what it receives.
async function client(gw, clientId) {
  const ib = new IBApi({ host: '127.0.0.1', port: gw.port, clientId });
  const rec = { ib, errors: [], infos: [], events: [], nextId: 0, disconnected: false };
  ib.on(EventName.error, (err, code, reqId) => rec.errors.push({ message: err && err.message, code, reqId }));
  ib.on(EventName.info, (message, code) => rec.infos.push({ message, code }));
  ib.on(EventName.disconnected, () => { rec.disconnected = true; });
  ib.on(EventName.nextValidId, (id) => { rec.nextId = id; });
  for (const name of ['managedAccounts', 'contractDetails', 'contractDetailsEnd', 'tickPrice', 'tickSize',
    'tickGeneric', 'tickString', 'tickOptionComputation', 'tickSnapshotEnd', 'tickReqParams', 'marketDataType',
    'orderStatus', 'openOrder', 'openOrderEnd', 'execDetails', 'execDetailsEnd', 'commissionReport', 'position',
    'positionEnd', 'accountSummary', 'accountSummaryEnd', 'securityDefinitionOptionParameter',
    'securityDefinitionOptionParameterEnd', 'symbolSamples', 'historicalData', 'currentTime']) {
    ib.on(EventName[name], (...args) => rec.events.push({ name, args }));
  }
  rec.of = (name, pred = () => true) => rec.events.filter((e) => e.name === name && pred(...e.args)).map((e) => e.args);
  rec.wait = (name, pred = () => true, what = name) => waitFor(() => rec.of(name, pred)[0], what);
  rec.decodeProblems = () => rec.errors.filter((e) => /Decoding error|Underrun|unprocessed/.test(e.message || ''));
  ib.connect();
  await waitFor(() => rec.nextId > 0 || rec.disconnected, 'nextValidId of client ' + clientId);
  return rec;
}

function contractOf(c) {
  return {
    conId: c.con_id, symbol: c.symbol, secType: c.sec_type, lastTradeDateOrContractMonth: c.last_trade_date,
    strike: c.strike, right: c.right, multiplier: Number(c.multiplier), exchange: c.exchange || 'SMART',
    currency: c.currency, localSymbol: c.local_symbol, tradingClass: c.trading_class,
  };
}

// The journal keeps the order as the exchange received it.
function assertJournalOrder(entry, sent) {
  const o = entry.order;
  assert.equal(o.action, sent.action);
  assert.equal(o.total_quantity, sent.totalQuantity);
  assert.equal(o.order_type, sent.orderType);
  assert.equal(o.lmt_price, sent.lmtPrice ?? 0);
  assert.equal(o.aux_price, sent.auxPrice ?? 0);
  assert.equal(o.tif, sent.tif);
  assert.equal(o.order_ref, sent.orderRef ?? '');
  assert.equal(o.oca_group, sent.ocaGroup ?? '');
  assert.equal(o.oca_type, sent.ocaType ?? 0);
  assert.equal(o.account, sent.account ?? '');
  assert.equal(o.open_close, sent.openClose ?? '');
  assert.equal(o.outside_rth, !!sent.outsideRth);
  assert.equal(o.transmit, !!sent.transmit);
  assert.equal(o.parent_id, sent.parentId ?? 0);
  assert.equal(o.good_till_date, sent.goodTillDate ?? '');
}

describe(`@stoqey/ib against morvane-simgw at server version ${VERSION}`, () => {
  const gw = new Gateway();
  let a;
  let call;

  before(async () => {
    assert.ok(PROGRAM, 'SIMGW names the morvane-simgw program');
    await gw.start();
    a = await client(gw, 10);
    call = await gw.control('option', { symbol: 'SPX', expiry: TODAY, strike: 5800, right: 'C', trading_class: 'SPXW' });
    // Scripted values hold while the gateway's real-rate clock runs on.
    await gw.control('set_quote', { con_id: call.con_id, bid: 2.4, ask: 2.5, bid_size: 10, ask_size: 12,
      open_interest: 1234, greeks: { implied_vol: 0.18, delta: 0.52, gamma: 0.004, vega: 0.9, theta: -4.5,
        opt_price: 2.45, und_price: 5800 } });
  });

  after(async () => {
    for (const rec of [a]) if (rec) rec.ib.disconnect();
    await gw.stop();
  });

  it('opens at the asked version with accounts, the next id and the farm notices', async () => {
    assert.equal(a.ib.serverVersion, VERSION);
    const accounts = await a.wait('managedAccounts');
    assert.deepEqual(accounts[0].split(','), await gw.control('accounts'));
    await waitFor(() => a.infos.some((i) => i.code === 2158), 'the farm notices');
    assert.deepEqual(a.infos.slice(0, 3).map((i) => i.code), [2104, 2106, 2158]);
  });

  it('answers contract details: an SPXW option, an ambiguous third Friday, an unknown contract', async () => {
    a.ib.reqContractDetails(101, { symbol: 'SPX', secType: 'OPT', lastTradeDateOrContractMonth: TODAY, strike: 5800,
      right: 'C', exchange: 'SMART', currency: 'USD', tradingClass: 'SPXW' });
    await a.wait('contractDetailsEnd', (id) => id === 101);
    const [[, d]] = a.of('contractDetails', (id) => id === 101);
    assert.equal(d.contract.conId, call.con_id);
    assert.equal(d.contract.localSymbol, call.local_symbol);
    assert.equal(d.contract.tradingClass, 'SPXW');
    assert.equal(d.minTick, 0.05);
    assert.equal(d.underConId, 416904);

    a.ib.reqContractDetails(102, { symbol: 'SPX', secType: 'OPT', lastTradeDateOrContractMonth: THIRD_FRIDAY,
      strike: 5800, right: 'P', exchange: 'SMART', currency: 'USD' });
    await a.wait('contractDetailsEnd', (id) => id === 102);
    const both = a.of('contractDetails', (id) => id === 102).map(([, x]) => x.contract.tradingClass).sort();
    assert.deepEqual(both, ['SPX', 'SPXW']);
    for (const [, x] of a.of('contractDetails', (id) => id === 102)) {
      const c = await gw.control('option', { symbol: 'SPX', expiry: THIRD_FRIDAY, strike: 5800, right: 'P',
        trading_class: x.contract.tradingClass });
      assert.equal(x.contract.conId, c.con_id);
    }

    a.ib.reqContractDetails(103, { symbol: 'NOSUCH', secType: 'STK', exchange: 'SMART', currency: 'USD' });
    await waitFor(() => a.errors.find((e) => e.reqId === 103), 'error 200');
    assert.equal(a.errors.find((e) => e.reqId === 103).code, 200);
  });

  it('answers option chain parameters and symbol search', async () => {
    a.ib.reqSecDefOptParams(104, 'SPX', '', 'IND', 416904);
    await a.wait('securityDefinitionOptionParameterEnd', (id) => id === 104);
    const chains = a.of('securityDefinitionOptionParameter', (id) => id === 104);
    assert.deepEqual([...new Set(chains.map((c) => c[3]))].sort(), ['SPX', 'SPXW']);
    const spxw = chains.find((c) => c[3] === 'SPXW');
    assert.ok(spxw[5].includes(TODAY));
    assert.ok(spxw[6].includes(5800));

    a.ib.reqMatchingSymbols(105, 'AAP');
    const [, found] = await a.wait('symbolSamples', (id) => id === 105);
    assert.equal(found[0].contract.symbol, 'AAPL');
    const aapl = await gw.control('underlying', { symbol: 'AAPL' });
    assert.equal(found[0].contract.conId, aapl.con_id);
    assert.deepEqual(found[0].derivativeSecTypes, ['OPT']);
  });

  it('streams market data of both SPX classes with the model and open interest', async () => {
    a.ib.reqMktData(106, contractOf(call), '101', false, false);
    await a.wait('marketDataType', (id, t) => id === 106 && t === 1);
    const q = await gw.control('quote', { con_id: call.con_id });
    const bid = await a.wait('tickPrice', (id, t) => id === 106 && t === 1);
    const ask = await a.wait('tickPrice', (id, t) => id === 106 && t === 2);
    assert.equal(bid[2], q.bid);
    assert.equal(ask[2], q.ask);
    const model = await a.wait('tickOptionComputation', (id, t) => id === 106 && t === 13);
    assert.equal(model[4], q.model_greeks.delta);
    assert.equal(model[3], q.model_greeks.implied_vol);
    const oi = await a.wait('tickSize', (id, t) => id === 106 && t === 27);
    assert.equal(oi[2], q.call_open_interest);
    assert.ok(a.of('tickReqParams', (id) => id === 106).length === 1);

    const monthly = await gw.control('option', { symbol: 'SPX', expiry: THIRD_FRIDAY, strike: 5800, right: 'C',
      trading_class: 'SPX' });
    await gw.control('set_quote', { con_id: monthly.con_id, bid: 31.5, ask: 32.1 });
    a.ib.reqMktData(107, contractOf(monthly), '', true, false);
    await a.wait('tickSnapshotEnd', (id) => id === 107);
    const mq = await gw.control('quote', { con_id: monthly.con_id });
    assert.equal(a.of('tickPrice', (id, t) => id === 107 && t === 1)[0][2], mq.bid);
    a.ib.cancelMktData(106);
  });

  it('sends delayed tick types on a delayed line without live entitlement', async () => {
    await gw.control('set_options', { live_data_entitled: false });
    const d = await client(gw, 13);
    d.ib.reqMarketDataType(3);
    d.ib.reqMktData(108, contractOf(call), '', false, false);
    await waitFor(() => d.errors.find((e) => e.reqId === 108 && e.code === 10167), 'notice 10167');
    await d.wait('marketDataType', (id, t) => id === 108 && t === 3);
    const q = await gw.control('quote', { con_id: call.con_id });
    assert.equal((await d.wait('tickPrice', (id, t) => id === 108 && t === 66))[2], q.bid);
    assert.equal((await d.wait('tickPrice', (id, t) => id === 108 && t === 67))[2], q.ask);
    await d.wait('tickOptionComputation', (id, t) => id === 108 && t === 83);
    assert.equal(d.of('tickPrice', (id, t) => id === 108 && t < 66).length, 0);
    await gw.control('set_options', { live_data_entitled: true });
    assert.deepEqual(d.decodeProblems(), []);
    d.ib.disconnect();
  });

  it('fills a limit BUY: statuses, the execution before its commission, the journal and positions', async () => {
    const id = a.nextId;
    const order = { action: 'BUY', totalQuantity: 2, orderType: 'LMT', lmtPrice: 2.5, tif: 'DAY', orderRef: 'sig-1',
      account: 'DU1234567', openClose: 'O', outsideRth: true, transmit: true };
    await gw.control('clear_journal');
    a.ib.placeOrder(id, contractOf(call), order);
    await a.wait('orderStatus', (oid, st) => oid === id && st === 'Filled', 'Filled');
    const execIndex = a.events.findIndex((e) => e.name === 'execDetails' && e.args[2].orderId === id);
    assert.ok(execIndex >= 0);
    const exec = a.events[execIndex].args[2];
    const commissionIndex = a.events.findIndex((e) => e.name === 'commissionReport' && e.args[0].execId === exec.execId);
    assert.ok(commissionIndex > execIndex, 'the commission report follows its execution');
    assert.equal(a.events[commissionIndex].args[0].commission, 1.3);
    assert.equal(exec.price, 2.5);
    assert.equal(exec.side, 'BOT');
    const statuses = a.of('orderStatus', (oid) => oid === id).map((s) => s[1]);
    assert.ok(!statuses.includes('PendingSubmit') && !statuses.includes('PendingCancel'));
    const [, oc, oo, state] = await a.wait('openOrder', (oid) => oid === id);
    assert.equal(oc.conId, call.con_id);
    assert.equal(oo.orderRef, 'sig-1');
    assert.equal(oo.lmtPrice, 2.5);
    assert.ok(state.status);

    const journal = await gw.control('journal', { kind: 'place_order' });
    assert.equal(journal.length, 1);
    assert.equal(journal[0].id, id);
    assert.equal(journal[0].contract.con_id, call.con_id);
    assert.equal(journal[0].contract.local_symbol, call.local_symbol);
    assertJournalOrder(journal[0], order);
    const execs = await gw.control('executions');
    assert.equal(execs.find((e) => e.exec_id === exec.execId).price, exec.price);

    a.ib.reqPositions();
    await a.wait('positionEnd');
    const [acct, pc, qty, avg] = a.of('position', (_, c) => c.conId === call.con_id).at(-1);
    const [p] = (await gw.control('positions')).filter((x) => x.contract.con_id === call.con_id);
    assert.equal(acct, p.account);
    assert.equal(qty, p.position);
    assert.equal(avg, p.avg_cost);
    assert.equal(pc.exchange, '');
  });

  it('three clients on one account see each other\'s fills in positions', async () => {
    const b = await client(gw, 11);
    const c = await client(gw, 12);
    for (const r of [b, c]) {
      r.ib.reqPositions();
      await r.wait('positionEnd');
    }
    const before = (await gw.control('position', { con_id: call.con_id }));
    b.ib.placeOrder(b.nextId, contractOf(call), { action: 'BUY', totalQuantity: 1, orderType: 'LMT', lmtPrice: 2.5,
      tif: 'DAY', transmit: true });
    for (const r of [a, b, c]) {
      await r.wait('position', (_, pc, qty) => pc.conId === call.con_id && qty === before + 1, 'the shared fill');
    }
    assert.deepEqual(b.decodeProblems(), []);
    b.ib.disconnect();
    c.ib.disconnect();
  });

  it('links an OCA pair: the fill of one cancels the other', async () => {
    const tp = a.nextId + 10;
    const sl = tp + 1;
    const contract = contractOf(call);
    const group = 'oca-' + VERSION;
    const tpOrder = { action: 'SELL', totalQuantity: 1, orderType: 'LMT', lmtPrice: 3.0, tif: 'DAY', ocaGroup: group,
      ocaType: 1, orderRef: 'sig-1_tp', openClose: 'C', transmit: true };
    const slOrder = { action: 'SELL', totalQuantity: 1, orderType: 'STP', auxPrice: 1.5, tif: 'GTD',
      goodTillDate: '20260310-19:30:00', ocaGroup: group, ocaType: 1, orderRef: 'sig-1_sl', transmit: true };
    await gw.control('clear_journal');
    a.ib.placeOrder(tp, contract, tpOrder);
    a.ib.placeOrder(sl, contract, slOrder);
    await a.wait('orderStatus', (oid, st) => oid === tp && st === 'Submitted', 'take-profit working');
    await a.wait('orderStatus', (oid, st) => oid === sl && (st === 'PreSubmitted' || st === 'Submitted'), 'stop working');
    await gw.control('fill_order', { order_id: tp, qty: 1 });
    await a.wait('orderStatus', (oid, st) => oid === tp && st === 'Filled');
    await a.wait('orderStatus', (oid, st) => oid === sl && st === 'Cancelled', 'the OCA cancel');
    const journal = await gw.control('journal', { kind: 'place_order' });
    assertJournalOrder(journal.find((j) => j.id === tp), tpOrder);
    assertJournalOrder(journal.find((j) => j.id === sl), slOrder);
  });

  it('cancels a working order', async () => {
    const id = a.nextId + 20;
    a.ib.placeOrder(id, contractOf(call), { action: 'BUY', totalQuantity: 1, orderType: 'LMT', lmtPrice: 1.0,
      tif: 'DAY', transmit: true });
    await a.wait('orderStatus', (oid, st) => oid === id && st === 'Submitted');
    a.ib.reqOpenOrders();
    await a.wait('openOrderEnd');
    assert.ok(a.of('openOrder', (oid) => oid === id).length >= 1);
    a.ib.cancelOrder(id);
    await a.wait('orderStatus', (oid, st) => oid === id && st === 'Cancelled');
    await waitFor(() => a.errors.find((e) => e.reqId === id && e.code === 202), 'error 202');
    assert.equal(await gw.control('count', { kind: 'cancel_order' }), 1);
    assert.equal((await gw.control('order', { order_id: id })).status, 'Cancelled');
  });

  it('answers account summary, executions, historical bars and the time', async () => {
    a.ib.reqAccountSummary(109, 'All', 'NetLiquidation,AvailableFunds');
    await a.wait('accountSummaryEnd', (id) => id === 109);
    const values = a.of('accountSummary', (id) => id === 109);
    assert.deepEqual(values.map((v) => v[2]).slice(0, 2), ['NetLiquidation', 'AvailableFunds']);
    for (const v of values.slice(0, 2)) {
      const expect = await gw.control('account_value', { account: v[1], tag: v[2] });
      assert.ok(Math.abs(Number(v[3]) - expect) < 0.01, v[2]);
    }
    a.ib.cancelAccountSummary(109);

    a.ib.reqExecutions(110, {});
    await a.wait('execDetailsEnd', (id) => id === 110);
    const mine = (await gw.control('executions')).filter((e) => e.client_id === 10);
    assert.deepEqual(a.of('execDetails', (id) => id === 110).map((e) => e[2].execId).sort(),
      mine.map((e) => e.exec_id).sort());

    const spx = await gw.control('underlying', { symbol: 'SPX' });
    a.ib.reqHistoricalData(111, contractOf(spx), '', '3600 S', '5 mins', 'TRADES', 1, 2, false);
    await a.wait('historicalData', (id, date) => id === 111 && String(date).startsWith('finished'));
    const bars = a.of('historicalData', (id, date) => id === 111 && !String(date).startsWith('finished'));
    assert.ok(bars.length > 0);
    assert.ok(Number(bars[0][1]) > START - 7200);

    a.ib.reqCurrentTime();
    const [t] = await a.wait('currentTime');
    const now = await gw.control('now');
    assert.ok(Math.abs(t - now.epoch) < 5);
  });

  it('refuses a client id in use with 326 and closes that connection only', async () => {
    const dup = new IBApi({ host: '127.0.0.1', port: gw.port, clientId: 10 });
    const seen = [];
    let closed = false;
    dup.on(EventName.error, (e, code) => seen.push(code));
    dup.on(EventName.info, (m, code) => seen.push(code));
    dup.on(EventName.disconnected, () => { closed = true; });
    dup.connect();
    await waitFor(() => seen.includes(326) && closed, '326 and the close');
    a.ib.reqCurrentTime();
    const before = a.of('currentTime').length;
    await waitFor(() => a.of('currentTime').length > before, 'the first client still served');
  });

  it('decoded every message without leftovers or underruns', () => {
    assert.deepEqual(a.decodeProblems(), []);
  });
});
