// The signed artefacts against independent JS implementations: stub manifests
// rebuilt from their table and written by JSON.stringify, content ids from
// multiformats, signatures checked by noble, credentials and knowledge bundles
// rebuilt byte for byte, records made in JS checked by ours, and publishing
// to a fake IPFS node that names content as ipfs-unixfs-importer does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ed25519 } from '@noble/curves/ed25519.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { blake3 } from '@noble/hashes/blake3.js';
import { sha256 as nobleSha256 } from '@noble/hashes/sha2.js';
import { CID } from 'multiformats/cid';
import { sha256 } from 'multiformats/hashes/sha2';
import * as raw from 'multiformats/codecs/raw';
import { base32 } from 'multiformats/bases/base32';
import { importer } from 'ipfs-unixfs-importer';
import { MemoryBlockstore } from 'blockstore-core';
import { arg, concat, hex, run, u32be, unhex, utf8 } from './tool.mjs';

const HSIGN_PREFIX = utf8('ZEVO-HSIGN-v1/Ed25519+MLDSA87');
const VIP_PREFIX = utf8('ZEVO-VIP-v1');
const BUNDLE_PREFIX = utf8('ZEVO-KBUNDLE-v01');
const home = mkdtempSync(join(tmpdir(), 'zevo-artefacts-'));
process.env.HOME = home;
process.on('exit', () => rmSync(home, { recursive: true, force: true }));

const text = (hexText) => Buffer.from(hexText, 'hex').toString('utf8');
const readForm = (bytes, fixed) => {
  const n = new DataView(bytes.buffer, bytes.byteOffset).getUint32(fixed);
  return [bytes.slice(0, fixed), bytes.slice(fixed + 4, fixed + 4 + n)];
};

// The stub manifests, rebuilt from their table.
const SPECS = [
  ['deepseek-v4', 2000, 8, 8, 256, [false, true, true, true]],
  ['qwen25-vl-7b', 35, 0, 0, 0, [false, false, true, true]],
  ['flux1-dev', 120, 0, 0, 0, [false, false, false, true]],
  ['hunyuan-video', 130, 0, 0, 0, [false, false, false, true]],
];
const tiers = ([bronze, silver, gold, vip]) => ({ bronze, silver, gold, vip });
function stubManifest([model, total, routing, lexical, experts, expertTiers]) {
  const shards = [];
  for (let i = 0; i < total; i++) {
    let role = 'expert', expert_id = null, tier_filter = tiers(expertTiers);
    if (experts > 0 && i < routing) [role, tier_filter] = ['routing', tiers([true, true, true, true])];
    else if (experts > 0 && i < routing + lexical) [role, tier_filter] = ['lexical', tiers([true, true, true, true])];
    else if (experts > 0) expert_id = (i - routing - lexical) % experts;
    const file = `${model}-shard-${String(i).padStart(4, '0')}.safetensors`;
    shards.push({ shard_id: i, role, expert_id, sha256: hex(nobleSha256(utf8(file))), size_bytes: 209715200, tier_filter });
  }
  return { model, version: 'stub-2026.05', total_shards: total, shard_size_bytes: 209715200, experts_total: experts, shards };
}
const cidOf = async (bytes) => CID.create(1, raw.code, await sha256.digest(bytes)).toString();

test('stub manifests: canonical JSON is JSON.stringify of the rebuilt table, and the CIDs match', async () => {
  const ours = run(SPECS.map(([model]) => `manifest-json ${hex(utf8(model))}`));
  for (const [i, spec] of SPECS.entries()) {
    const json = JSON.stringify(stubManifest(spec));
    assert.equal(text(ours[i]), json, spec[0]);
  }
  const inputs = [new Uint8Array(0), ...[1, 2, 3, 4, 5].map((n) => new Uint8Array(randomBytes(n))),
    new Uint8Array(randomBytes(1 << 20)), ...SPECS.map((s) => utf8(JSON.stringify(stubManifest(s))))];
  const cids = run(inputs.map((b) => `cid ${arg(b)}`));
  for (const [i, b] of inputs.entries()) assert.equal(cids[i], await cidOf(b), `input ${i}`);
});

test('base32 on the RFC 4648 vectors', () => {
  const vectors = ['', 'f', 'fo', 'foo', 'foob', 'fooba', 'foobar'];
  const ours = run(vectors.map((v) => `base32 ${arg(utf8(v))}`));
  const expected = ['', 'my', 'mzxq', 'mzxw6', 'mzxw6yq', 'mzxw6ytb', 'mzxw6ytboi'];
  vectors.forEach((v, i) => {
    assert.equal(ours[i], expected[i]);
    assert.equal(ours[i], base32.baseEncode(utf8(v)));
  });
});

test('our signed manifest verifies with noble: Ed25519 over the CID, the hybrid pair over prefix and CID', () => {
  const record = JSON.parse(text(run([`manifest-sign ${hex(utf8('flux1-dev'))}`])[0]));
  const cid = utf8(record.cid);
  assert.ok(ed25519.verify(unhex(record.signature), cid, unhex(record.pubkey)));
  const [edPk, pqPk] = readForm(unhex(record.pq_pubkey), 32);
  const [edSig, pqSig] = readForm(unhex(record.pq_signature), 64);
  const signed = concat(HSIGN_PREFIX, cid);
  assert.ok(ed25519.verify(edSig, signed, edPk));
  assert.ok(ml_dsa87.verify(pqSig, signed, pqPk));
  assert.equal(record.manifest_json, JSON.stringify(stubManifest(SPECS[2])));
});

test('records made in JS are intact for ours, and refused only once the owner lists other keys', async () => {
  const seed = new Uint8Array(randomBytes(32));
  const manifestJson = JSON.stringify(stubManifest(SPECS[1]));
  const cid = await cidOf(utf8(manifestJson));
  const pq = ml_dsa87.keygen(new Uint8Array(randomBytes(32)));
  const edSeed2 = new Uint8Array(randomBytes(32));
  const signed = concat(HSIGN_PREFIX, utf8(cid));
  const record = {
    model: 'qwen25-vl-7b', cid, manifest_json: manifestJson,
    pubkey: hex(ed25519.getPublicKey(seed)), signature: hex(ed25519.sign(utf8(cid), seed)),
    pq_pubkey: hex(concat(ed25519.getPublicKey(edSeed2), u32be(2592), pq.publicKey)),
    pq_signature: hex(concat(ed25519.sign(signed, edSeed2), u32be(4627), ml_dsa87.sign(signed, pq.secretKey))),
  };
  const tampered = { ...record, pq_signature: record.pq_signature.replace(/^./, (c) => (c === '0' ? '1' : '0')) };
  const [intact, bad, trust] = run([
    `manifest-check ${hex(utf8(JSON.stringify(record)))}`,
    `manifest-check ${hex(utf8(JSON.stringify(tampered)))}`,
    `manifest-verify ${hex(utf8(JSON.stringify(record)))}`,
  ]);
  assert.equal(intact, 'ok');
  assert.equal(bad, 'ERR invalid signature');
  assert.equal(trust, 'ok');
  const list = join(home, '.zevo', 'trusted_manifest_keys.txt');
  mkdirSync(join(home, '.zevo'), { recursive: true });
  writeFileSync(list, `${hex(ed25519.getPublicKey(edSeed2))}\n`, { mode: 0o600 });
  try {
    assert.equal(run([`manifest-verify ${hex(utf8(JSON.stringify(record)))}`])[0], `ERR untrusted signer: ${record.pubkey}`);
  } finally {
    rmSync(list);
  }
});

test('VIP credentials: our payload rebuilt in JS verifies, and a JS-made credential verifies in ours', () => {
  const seed = new Uint8Array(randomBytes(32));
  const cred = JSON.parse(text(run([`vip-sign ${hex(utf8('12D3KooWpeer'))} ${hex(utf8('VIP'))} ${hex(utf8('RTX 4090'))} 24 ${hex(seed)}`])[0]));
  const payload = (c) => {
    const tail = new Uint8Array(12);
    const view = new DataView(tail.buffer);
    view.setUint32(0, c.gpu_vram_gb, true);
    view.setBigUint64(4, BigInt(c.expires_at), true);
    const z = new Uint8Array([0]);
    return concat(VIP_PREFIX, utf8(c.peer_id), z, utf8(c.tier), z, utf8(c.gpu_model), z, tail, unhex(c.nonce));
  };
  assert.equal(VIP_PREFIX.length, 11);
  assert.equal(cred.pubkey, hex(ed25519.getPublicKey(seed)));
  assert.ok(ed25519.verify(unhex(cred.signature), payload(cred), unhex(cred.pubkey)));

  const mine = {
    peer_id: 'js-peer', tier: 'Vip', gpu_model: 'JS GPU', gpu_vram_gb: 32,
    expires_at: Math.floor(Date.now() / 1000) + 3600, nonce: hex(randomBytes(16)), pubkey: hex(ed25519.getPublicKey(seed)),
  };
  mine.signature = hex(ed25519.sign(payload(mine), seed));
  const [ok, changed] = run([
    `vip-verify ${hex(utf8(JSON.stringify(mine)))}`,
    `vip-verify ${hex(utf8(JSON.stringify({ ...mine, gpu_vram_gb: 33 })))}`,
  ]);
  assert.equal(ok, 'ok');
  assert.equal(changed, 'ERR invalid signature');
});

test('knowledge bundles: our hash rebuilt with noble BLAKE3 and the signature checked in JS, and JS bundles verify in ours', () => {
  const [pkForm, secretForm] = run(['hsign-identity'])[0].split(' ');
  const bundle = JSON.parse(text(run([`bundle-produce ${secretForm} ${hex(utf8('Zevo|a'))} ${hex(utf8('{"skill":"ç|"}'))}`])[0]));
  assert.equal(bundle.source_label, 'Zevo|a');
  const head = new Uint8Array(12);
  new DataView(head.buffer).setUint32(0, 1);
  new DataView(head.buffer).setBigUint64(4, BigInt(bundle.created_at_ms));
  const hashOf = (b) => blake3(concat(BUNDLE_PREFIX, head, utf8('|' + b.source_label + '|' + b.payload_json)));
  assert.equal(BUNDLE_PREFIX.length, 16);
  const hash = hashOf(bundle);
  assert.equal(bundle.content_hash_hex, hex(hash));
  const [edPk, pqPk] = readForm(unhex(pkForm), 32);
  const [edSig, pqSig] = readForm(unhex(bundle.signature_hex), 64);
  assert.ok(ed25519.verify(edSig, concat(HSIGN_PREFIX, hash), edPk));
  assert.ok(ml_dsa87.verify(pqSig, concat(HSIGN_PREFIX, hash), pqPk));

  // Made in JS with a noble-made identity.
  const seed = new Uint8Array(randomBytes(32));
  const pq = ml_dsa87.keygen(new Uint8Array(randomBytes(32)));
  const jsPk = concat(ed25519.getPublicKey(seed), u32be(2592), pq.publicKey);
  const jsBundle = { version: 1, source_label: 'js|peer', created_at_ms: 1_700_000_000_123, payload_json: '{"a":1}' };
  new DataView(head.buffer).setBigUint64(4, BigInt(jsBundle.created_at_ms));
  const jsHash = hashOf(jsBundle);
  const toSign = concat(HSIGN_PREFIX, jsHash);
  jsBundle.content_hash_hex = hex(jsHash);
  jsBundle.signature_hex = hex(concat(ed25519.sign(toSign, seed), u32be(4627), ml_dsa87.sign(toSign, pq.secretKey)));
  const [ok, other] = run([
    `bundle-verify ${hex(utf8(JSON.stringify(jsBundle)))} ${hex(jsPk)}`,
    `bundle-verify ${hex(utf8(JSON.stringify(jsBundle)))} ${pkForm}`,
  ]);
  assert.equal(ok, 'ok');
  assert.match(other, /^ERR signature verify failed: Decrypt error: ed verify: /);
});

// A fake IPFS node: /api/v0/add takes a multipart form and names the file as
// a real node does (CIDv1, raw leaves, 256 KiB chunks).
function parseMultipart(req, body) {
  const boundary = /boundary=(.+)$/.exec(req.headers['content-type'] ?? '')?.[1];
  const text = body.toString('latin1');
  const start = text.indexOf(`--${boundary}\r\n`) + boundary.length + 4;
  const headEnd = text.indexOf('\r\n\r\n', start);
  const end = text.indexOf(`\r\n--${boundary}--`, headEnd);
  return { headers: text.slice(start, headEnd), content: body.subarray(headEnd + 4, end) };
}
async function unixfsCid(content) {
  for await (const entry of importer([{ content }], new MemoryBlockstore(), { cidVersion: 1, rawLeaves: true })) {
    return entry.cid.toString();
  }
}
function startIpfs(behaviour) {
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const form = parseMultipart(req, Buffer.concat(chunks));
      seen.push({ url: req.url, ...form });
      await behaviour(res, form);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` })));
}
function runAsync(line, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.ZEVO_CRYPTO_TOOL, [], { env: { ...process.env, ...env } });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', () => resolve(out.trim()));
    child.stdin.end(line + '\n');
  });
}
const publish = async (model, base) =>
  JSON.parse(text(await runAsync(`manifest-publish ${hex(utf8(model))}`, { IPFS_API_URL: base })));

test('publishing to a fake IPFS node: form, file name, body and the node\'s CID', async () => {
  const ipfs = await startIpfs(async (res, form) => {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ Name: 'x', Hash: await unixfsCid(form.content), Size: String(form.content.length) }) + '\n');
  });
  try {
    for (const spec of SPECS) {
      const model = spec[0];
      const manifest = JSON.stringify(stubManifest(spec));
      const result = await publish(model, `${ipfs.base}/`);
      const sent = ipfs.seen.at(-1);
      assert.equal(sent.url, '/api/v0/add?cid-version=1&hash=sha2-256');
      assert.match(sent.headers, new RegExp(`Content-Disposition: form-data; name="file"; filename="${model}-manifest.json"`));
      assert.equal(sent.content.toString('utf8'), manifest);
      assert.equal(result.published, true);
      assert.equal(result.cid, await cidOf(utf8(manifest)));
      assert.equal(result.detail, `IPFS daemon kabul etti (${ipfs.base}/)`);
      if (manifest.length <= 256 * 1024) assert.equal(result.content_id, result.cid, `${model}: one raw block`);
      else assert.notEqual(result.content_id, result.cid, `${model}: chunked into a file DAG`);
    }
  } finally {
    ipfs.server.close();
  }
});

test('publishing when the node fails, answers oddly, stalls or is not there', async () => {
  const cases = [
    ['500', (res) => { res.statusCode = 500; res.end('boom'); }, 'IPFS daemon hata döndü: 500 Internal Server Error'],
    ['several lines', (res) => res.end('{"Hash":"a"}\n{"Hash":"b"}\n'), 'IPFS yanıtı parse edilemedi; yerel CID kullanıldı'],
    ['stall', (res) => new Promise((r) => setTimeout(() => { res.end('{"Hash":"late"}'); r(); }, 6500)), null],
  ];
  for (const [name, behaviour, detail] of cases) {
    const ipfs = await startIpfs(behaviour);
    try {
      const started = Date.now();
      const result = await publish('flux1-dev', ipfs.base);
      assert.equal(result.published, false, name);
      assert.equal(result.content_id, result.cid, name);
      assert.equal(result.detail, detail ?? `Erişilebilir IPFS daemon yok (${ipfs.base}); yerel CID üretildi`, name);
      assert.ok(Date.now() - started < 6500, `${name}: within the time limit`);
    } finally {
      ipfs.server.closeAllConnections();
      ipfs.server.close();
    }
  }
  const closed = await startIpfs(() => {});
  const base = closed.base;
  await new Promise((r) => closed.server.close(r));
  const down = await publish('flux1-dev', base);
  assert.equal(down.detail, `Erişilebilir IPFS daemon yok (${base}); yerel CID üretildi`);
});
