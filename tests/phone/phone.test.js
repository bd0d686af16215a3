// The phone page in headless Chromium against the real phone server on
// loopback (morvane_phone_test_server over a seeded cache).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const OUT = process.env.PHONE_OUT || os.tmpdir();
const WAIT = { timeout: 30000 };

// The server program: "PORT n" and "TOKEN t" on stdout; "rotate" on stdin.
class PhoneServer {
  async start() {
    this.proc = spawn(process.env.PHONE_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => {
      this.lines.push(l);
      for (const w of this.waiters.splice(0)) w();
    });
    this.port = Number((await this.next('PORT ')).slice(5));
    this.token = (await this.next('TOKEN ')).slice(6);
    this.origin = `http://127.0.0.1:${this.port}`;
  }
  async next(prefix) {
    for (;;) {
      const i = this.lines.findIndex((l) => l.startsWith(prefix));
      if (i >= 0) return this.lines.splice(0, i + 1)[i];
      if (this.proc.exitCode !== null) throw new Error('the phone test server ended');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 200); });
    }
  }
  async rotate() {
    this.proc.stdin.write('rotate\n');
    this.token = (await this.next('TOKEN ')).slice(6);
  }
  stop() {
    this.proc.stdin.end('quit\n');
  }
}

// The address the pairing page must land on: every byte but A-Z a-z 0-9 _ . - ~ encoded.
const encodeAll = (t) => encodeURIComponent(t).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

let server;
const contexts = [];

async function phone() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-phone-profile-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, args: ARGS, viewport: { width: 390, height: 844 }, deviceScaleFactor: 1,
  });
  contexts.push({ context, dir });
  const page = context.pages()[0] || await context.newPage();
  page.on('dialog', (d) => d.dismiss());  // a native alert would be markup run as code
  return page;
}

// A phone paired through /pair, its live socket streaming.
async function paired() {
  const page = await phone();
  await page.goto(`${server.origin}/pair?token=${encodeAll(server.token)}`);
  await page.waitForURL((u) => u.pathname === '/', WAIT);
  await page.locator('#live', { hasText: 'Live' }).waitFor(WAIT);
  return page;
}

async function api(method, route, body) {
  const r = await fetch(server.origin + route, {
    method, headers: { Authorization: 'Bearer ' + server.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return r.json();
}

before(async () => {
  server = new PhoneServer();
  await server.start();
});

after(async () => {
  for (const { context, dir } of contexts) {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (server) server.stop();
});

test('pairing stores hostile tokens unchanged and lands on the encoded address', async () => {
  const page = await phone();
  // Only the landing address matters here: the phone page is not run.
  await page.route((u) => u.pathname === '/', (r) => r.fulfill({ contentType: 'text/html', body: '<p>landed</p>' }));
  const tokens = ['', 'a"b\'c\\d', '</script><script>window.__pwned=1</script>', 'a&b=c&token=x', 'tökén ✓ 📱',
    '<!--', 'plus+and%25', server.token];
  for (const token of tokens) {
    await page.goto(`${server.origin}/pair?token=${encodeAll(token)}`);
    await page.waitForURL((u) => u.pathname === '/', WAIT);
    assert.equal(page.url(), `${server.origin}/?token=${encodeAll(token)}`, JSON.stringify(token));
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mv_conn')));
    assert.deepEqual(stored, { url: server.origin, token }, JSON.stringify(token));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }
});

test('a seeded cache renders, and markup from the server shows as text', async () => {
  const page = await paired();
  await page.locator('#account', { hasText: '$25,000.50' }).waitFor(WAIT);
  assert.equal(await page.locator('#positions .card').count(), 2);
  const positions = await page.locator('#positions').innerText();
  assert.match(positions, /SPXW 20260310 5800C/);
  assert.match(positions, /bid 2\.55/);  // the md_ keys
  assert.ok(positions.includes('alpha <img src=x onerror="window.__pwned=1"><script>'), positions);
  assert.match(await page.locator('#rejection').innerText(), /\[201\] Order rejected <img src=x/);
  assert.match(await page.locator('#stats').innerText(), /\$30\.00/);
  await page.screenshot({ path: path.join(OUT, 'phone_dashboard.png') });

  await page.click('nav button[data-tab=trades]');
  assert.ok((await page.locator('#tradelist').innerText()).includes('tp_hit <img src=x'));
  await page.click('nav button[data-tab=orders]');
  assert.match(await page.locator('#orderlist').innerText(), /SELL 2 SPXW 5800C/);
  // Nothing planted became an element or ran.
  assert.equal(await page.locator('main img, main script, #rejection img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('each action sends its documented body with the bearer header', async () => {
  const page = await paired();
  const sent = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'POST' && u.pathname.startsWith('/api/'))
      sent.push({ path: u.pathname, body: JSON.parse(r.postData() || 'null'), auth: r.headers().authorization });
  });
  const card = (i) => page.locator('#positions .card').nth(i);
  const dialogOk = async (values) => {
    await page.locator('#dlg[open]').waitFor(WAIT);
    const inputs = page.locator('#dlgbody input');
    for (let i = 0; i < (values || []).length; ++i) if (values[i] !== null) await inputs.nth(i).fill(values[i]);
    await page.click('#dlgok');
  };
  const expect = async (pathname, body) => {
    for (let i = 0; i < 300 && !sent.some((s) => s.path === pathname); ++i) await page.waitForTimeout(50);
    const s = sent.find((x) => x.path === pathname);
    assert.ok(s, `nothing sent to ${pathname}`);
    assert.deepEqual(s.body, body, pathname);
    assert.equal(s.auth, 'Bearer ' + server.token, pathname);
    sent.splice(sent.indexOf(s), 1);
  };

  await card(0).getByRole('button', { name: 'Close', exact: true }).click();
  await expect('/api/close-position', { signal_id: 'sig-open-1', method: 'market' });
  await card(0).getByRole('button', { name: 'Close part…' }).click();
  await dialogOk(['1', '2.5']);
  await expect('/api/close-position', { signal_id: 'sig-open-1', quantity: 1, method: 'limit', limit_price: 2.5 });
  await card(0).getByRole('button', { name: 'TP…' }).click();
  await dialogOk(['3.2']);
  await expect('/api/edit-tp-sl', { signal_id: 'sig-open-1', action: 'update_tp', price: 3.2 });
  await card(0).getByRole('button', { name: 'SL…' }).click();
  await dialogOk(['']);
  await expect('/api/edit-tp-sl', { signal_id: 'sig-open-1', action: 'remove_sl' });
  await card(1).getByRole('button', { name: 'Cancel entry' }).click();
  await expect('/api/cancel-entry', { signal_id: 'sig-pending-2' });

  // Close All always asks first; a cancelled confirmation sends nothing.
  await page.click('#closeall');
  await page.locator('#dlg[open]').waitFor(WAIT);
  await page.click('#dlg button[value=cancel]');
  await page.click('#closeall');
  await dialogOk();
  await expect('/api/close-all', {});
  assert.equal(sent.filter((s) => s.path === '/api/close-all').length, 0);

  await page.click('#kill');
  await dialogOk();
  await expect('/api/kill-switch', {});
  await page.click('#pause');
  await dialogOk(['15']);
  await expect('/api/pause', { minutes: 15 });
  await page.click('#resume');
  await expect('/api/resume', {});
  await page.click('#reconnect');
  await expect('/api/reconnect-ib', {});

  await page.click('nav button[data-tab=orders]');
  await page.locator('#orderlist').getByRole('button', { name: 'Cancel' }).click();
  await expect('/api/cancel-order', { order_id: 4711 });

  // Manual stock orders ask first; the CSV is fetched with the bearer header.
  await page.click('nav button[data-tab=equity]');
  await page.fill('#eqsym', 'aapl');
  await page.fill('#eqqty', '3');
  await page.click('#eqsend');
  await dialogOk();
  await expect('/api/manual/stock', { symbol: 'AAPL', action: 'BUY', qty: 3, order_type: 'MKT' });
  await page.click('nav button[data-tab=perf]');
  const csv = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/export/trades.csv', WAIT);
  await page.click('#csv');
  assert.equal((await csv).headers().authorization, 'Bearer ' + server.token);

  // Trading live: every action asks first.
  await api('POST', '/api/settings', { updates: { trading_mode: 'live' } });
  await page.locator('#mode', { hasText: 'LIVE' }).waitFor(WAIT);
  await page.click('nav button[data-tab=dash]');
  await card(0).getByRole('button', { name: 'Close', exact: true }).click();
  await page.locator('#dlg[open]', { hasText: 'LIVE' }).waitFor(WAIT);
  await page.click('#dlg button[value=cancel]');
  await page.waitForTimeout(300);
  assert.equal(sent.length, 0, JSON.stringify(sent));
  await card(0).getByRole('button', { name: 'Close', exact: true }).click();
  await dialogOk();
  await expect('/api/close-position', { signal_id: 'sig-open-1', method: 'market' });
  await api('POST', '/api/settings', { updates: { trading_mode: 'paper' } });
});

test('a 401 answer shows the re-pair screen', async () => {
  const page = await paired();
  await page.route((u) => u.pathname === '/api/resume',
    (r) => r.fulfill({ status: 401, contentType: 'application/json', body: '{"detail":"Invalid token"}' }));
  assert.equal(await page.locator('#repair').isVisible(), false);
  await page.click('#resume');
  await page.locator('#repair').waitFor({ state: 'visible', ...WAIT });
});

test('a new token closes the live socket with 4001 and shows the re-pair screen', async () => {
  const page = await paired();
  await server.rotate();
  await page.locator('#repair').waitFor({ state: 'visible', ...WAIT });
  await page.screenshot({ path: path.join(OUT, 'phone_repair.png') });
  // A phone paired with the new token streams again.
  await paired();
});
