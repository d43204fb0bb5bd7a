// The JS side of bench/signed_artefacts_bench: the same steps with noble and
// multiformats, timed for `seconds` each. Prints one JSON line of rates.
import { randomBytes } from 'node:crypto';
import { ed25519 } from '@noble/curves/ed25519.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { blake3 } from '@noble/hashes/blake3.js';
import { sha256 as nobleSha256 } from '@noble/hashes/sha2.js';
import { CID } from 'multiformats/cid';
import { sha256 } from 'multiformats/hashes/sha2';
import * as raw from 'multiformats/codecs/raw';

const seconds = Number(process.argv[2] ?? 1.5);
const utf8 = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(b).toString('hex');
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const PREFIX = utf8('ZEVO-HSIGN-v1/Ed25519+MLDSA87');

const tiers = (b, s, g, v) => ({ bronze: b, silver: s, gold: g, vip: v });
const shards = [];
for (let i = 0; i < 2000; i++) {
  let role = 'expert', expert_id = null, tier_filter = tiers(false, true, true, true);
  if (i < 8) [role, tier_filter] = ['routing', tiers(true, true, true, true)];
  else if (i < 16) [role, tier_filter] = ['lexical', tiers(true, true, true, true)];
  else expert_id = (i - 16) % 256;
  const file = `deepseek-v4-shard-${String(i).padStart(4, '0')}.safetensors`;
  shards.push({ shard_id: i, role, expert_id, sha256: hex(nobleSha256(utf8(file))), size_bytes: 209715200, tier_filter });
}
const manifest = { model: 'deepseek-v4', version: 'stub-2026.05', total_shards: 2000, shard_size_bytes: 209715200, experts_total: 256, shards };

const edSeed = new Uint8Array(randomBytes(32));
const edPk = ed25519.getPublicKey(edSeed);
const hSeed = new Uint8Array(randomBytes(32));
const hEdPk = ed25519.getPublicKey(hSeed);
const pq = ml_dsa87.keygen(new Uint8Array(randomBytes(32)));
const cidOf = async (text) => CID.create(1, raw.code, await sha256.digest(utf8(text))).toString();
const hybridSign = (msg) => {
  const m = concat(PREFIX, msg);
  return [ed25519.sign(m, hSeed), ml_dsa87.sign(m, pq.secretKey)];
};
const hybridVerify = (msg, [e, p]) => {
  const m = concat(PREFIX, msg);
  return ed25519.verify(e, m, hEdPk) && ml_dsa87.verify(p, m, pq.publicKey);
};

async function rate(op) {
  await op();
  let n = 0;
  const start = performance.now();
  let elapsed = 0;
  do {
    await op();
    n++;
    elapsed = (performance.now() - start) / 1000;
  } while (elapsed < seconds);
  return n / elapsed;
}

const manifestRate = await rate(async () => {
  const json = JSON.stringify(manifest);
  const cid = await cidOf(json);
  const record = { json, cid, sig: ed25519.sign(utf8(cid), edSeed), pq: hybridSign(utf8(cid)) };
  if ((await cidOf(record.json)) !== record.cid) throw new Error('cid');
  if (!ed25519.verify(record.sig, utf8(record.cid), edPk)) throw new Error('ed');
  if (!hybridVerify(utf8(record.cid), record.pq)) throw new Error('pq');
});

const BUNDLE = utf8('ZEVO-KBUNDLE-v01');
const bundleHash = (label, t, payload) => {
  const head = new Uint8Array(12);
  new DataView(head.buffer).setUint32(0, 1);
  new DataView(head.buffer).setBigUint64(4, BigInt(t));
  return blake3(concat(BUNDLE, head, utf8('|' + label + '|' + payload)));
};
const payload = JSON.stringify({ skill: 'x'.repeat(1000) });
const bundleRate = await rate(() => {
  const t = Date.now();
  const h = bundleHash('Zevo', t, payload);
  const b = { t, h: hex(h), sig: hybridSign(h) };
  const again = bundleHash('Zevo', b.t, payload);
  if (hex(again) !== b.h || !hybridVerify(again, b.sig)) throw new Error('bundle');
});
console.log(JSON.stringify({ manifest: manifestRate, bundle: bundleRate }));
