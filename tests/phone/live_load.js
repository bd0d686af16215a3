// A measurement, not a test: 200 live sockets for 20 s from four loopback
// source addresses (npm ws), the gap between each socket's snapshots, the
// reading routes' latency meanwhile, and the server's memory with one socket
// that never reads a large snapshot stream.
//   run_phone.sh load DEPS_DIR SERVER
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const readline = require('node:readline');
const WebSocket = require('ws');

const SOCKETS = 200, SECONDS = 20, SOURCES = ['127.0.0.1', '127.0.0.2', '127.0.0.3', '127.0.0.4'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))] : NaN; };
const rssKiB = (pid) => Number((/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8')) || [])[1]);

async function main() {
  const proc = spawn(process.env.PHONE_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
  const next = async (prefix) => { for (;;) { const i = lines.findIndex((l) => l.startsWith(prefix)); if (i >= 0) return lines.splice(0, i + 1)[i]; await sleep(50); } };
  const port = Number((await next('PORT ')).slice(5));
  const token = (await next('TOKEN ')).slice(6);
  const url = `ws://127.0.0.1:${port}/ws/live?token=${token}`;

  const gaps = [];
  let frames = 0, closed = 0;
  const sockets = [];
  for (let i = 0; i < SOCKETS; ++i) {
    const ws = new WebSocket(url, { localAddress: SOURCES[i % SOURCES.length] });
    let last = 0;
    ws.on('message', () => { const now = Date.now(); if (last) gaps.push(now - last); last = now; ++frames; });
    ws.on('close', () => ++closed);
    sockets.push(ws);
  }
  const latencies = [];
  const end = Date.now() + SECONDS * 1000;
  while (Date.now() < end) {
    for (const route of ['/api/positions', '/api/status', '/api/account']) {
      const t = process.hrtime.bigint();
      const r = await fetch(`http://127.0.0.1:${port}${route}`, { headers: { Authorization: 'Bearer ' + token } });
      await r.text();
      if (r.status !== 200) throw new Error(`${route}: ${r.status}`);
      latencies.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    await sleep(20);
  }
  for (const ws of sockets) ws.close();
  console.log(`live sockets: ${SOCKETS} for ${SECONDS} s, ${frames} snapshots, ${closed} closed early`);
  console.log(`gap between snapshots (ms): p50 ${pct(gaps, 50)}, p99 ${pct(gaps, 99)}, max ${Math.max(...gaps)}`);
  console.log(`reading routes meanwhile (ms): ${latencies.length} requests, p50 ${pct(latencies, 50).toFixed(1)}, p99 ${pct(latencies, 99).toFixed(1)}`);

  // One socket that never reads a stream of ~0.5 MB snapshots.
  proc.stdin.write('bulk 2000\n');
  await next('OK');
  await sleep(2000);
  const before = rssKiB(proc.pid);
  const raw = net.connect({ port, host: '127.0.0.1' });
  raw.on('connect', () => {
    raw.write(`GET /ws/live?token=${token} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    raw.pause();  // never reads
  });
  const samples = [];
  for (let i = 0; i < SECONDS; ++i) { await sleep(1000); samples.push(rssKiB(proc.pid)); }
  console.log(`server memory with a socket that never reads (KiB): before ${before}, then ${samples.join(' ')}`);
  raw.destroy();
  proc.stdin.end('quit\n');
}
main().catch((e) => { console.error(e); process.exit(1); });
