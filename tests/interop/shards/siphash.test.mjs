// Our SipHash-1-3, node identifiers and part choice against the siphash
// package's SipHash-1-3 with the zero key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';

const SipHash13 = createRequire(import.meta.url)('siphash/lib/siphash13');
const KEY = new Uint32Array(4);
const TOOL = process.env.ZEVO_SHARD_TOOL;

function run(lines) {
  if (!TOOL) throw new Error('ZEVO_SHARD_TOOL is not set (run through ctest)');
  const r = spawnSync(TOOL, [], { input: lines.join('\n') + '\n', encoding: 'utf8', timeout: 60_000 });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`tool exited with ${r.status}: ${r.stderr}`);
  const out = r.stdout.split('\n');
  out.pop();
  assert.equal(out.length, lines.length);
  return out;
}

const utf8 = (s) => new TextEncoder().encode(s);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const le = (value, bytes) => {
  const out = new Uint8Array(bytes);
  let v = BigInt(value);
  for (let i = 0; i < bytes; i++) { out[i] = Number(v & 0xffn); v >>= 8n; }
  return out;
};
const sip = (bytes) => SipHash13.hash_hex(KEY, bytes);
const sipBig = (bytes) => BigInt('0x' + sip(bytes));

test('hash of every length from 0 to 40 bytes', () => {
  const inputs = [];
  for (let n = 0; n <= 40; n++) inputs.push(Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 0xff));
  const ours = run(inputs.map((b) => `hash ${b.length ? Buffer.from(b).toString('hex') : '-'}`));
  inputs.forEach((b, i) => assert.equal(ours[i], sip(b), `length ${b.length}`));
});

test('node identifier: 128-bit nanoseconds then 32-bit pid, little-endian', () => {
  const cases = [[0n, 0], [1765964533123456789n, 4242], [18446744073709551615n, 4294967295]];
  const ours = run(cases.map(([t, p]) => `node ${t} ${p}`));
  cases.forEach(([t, p], i) => {
    const want = 'node-' + sip(concat(le(t, 16), le(p, 4)));
    assert.equal(ours[i], want);
    assert.equal(ours[i].length, 21);
  });
});

// The choice as the algorithm states it, over the reference hash.
function choose(node, model, total, count, perModel) {
  const e = BigInt(Math.min(Math.max(perModel, 1), 50));
  const m = BigInt(Math.max(total, 1));
  const target = Math.min(count, Number(e));
  const chosen = [];
  for (let j = 0n; chosen.length < target && j < 64n * e; j++) {
    const i = Number(sipBig(concat(utf8(node), [0xff], utf8(model), [0xff], le(j, 8))) % m);
    if (i < count && !chosen.includes(i)) chosen.push(i);
  }
  return chosen.length ? chosen.join(',') : '-';
}

test('part choice: counts, clamping and totals apart from the part count', () => {
  const cases = [
    ['node-0123456789abcdef', 'coder-7b', 3, 3, 5],
    ['node-0123456789abcdef', 'brain-70b', 120, 120, 7],
    ['node-ffffffffffffffff', 'brain-70b', 120, 120, 7],
    ['node-abc', 'video-x', 0, 4, 3],
    ['node-abc', 'video-x', 1, 4, 3],
    ['node-abc', 'image-y', 1000, 2, 1],
    ['node-abc', 'image-y', 1000, 2, 50],
    ['node-abc', 'image-y', 10, 40, 0],
    ['node-abc', 'image-y', 60, 60, 200],
  ];
  const ours = run(cases.map((c) => `choose ${c.join(' ')}`));
  cases.forEach((c, i) => assert.equal(ours[i], choose(...c), c.join(' ')));
});
