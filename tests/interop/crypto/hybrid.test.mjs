// The hybrid signature checked part by part with noble's Ed25519 and ML-DSA-87,
// and noble-made identities and signatures read and checked by ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { ed25519 } from '@noble/curves/ed25519.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { concat, hex, one, run, u32be, unhex, utf8 } from './tool.mjs';

// The signing-domain prefix is part of the signature format: frozen here.
const PREFIX = utf8('ZEVO-HSIGN-v1/Ed25519+MLDSA87');

const readForm = (bytes, fixed) => {
  const n = new DataView(bytes.buffer, bytes.byteOffset).getUint32(fixed);
  return [bytes.slice(0, fixed), bytes.slice(fixed + 4, fixed + 4 + n)];
};

test('the prefix is the frozen 29-byte label', () => {
  assert.equal(PREFIX.length, 29);
  assert.equal(one('prefix'), hex(PREFIX));
});

test('our hybrid signatures verify part by part with noble', () => {
  const [pkForm, secretForm] = one('hsign-identity').split(' ');
  const [edPk, pqPk] = readForm(unhex(pkForm), 32);
  assert.equal(pqPk.length, 2592);
  const msgs = [new Uint8Array(0), utf8('{"model":"coder"}'), new Uint8Array(randomBytes(5000))];
  const answers = run(msgs.map((m) => `hsign-sign ${secretForm} ${m.length ? hex(m) : '-'}`));
  msgs.forEach((msg, i) => {
    const [pkAgain, sigForm] = answers[i].split(' ');
    assert.equal(pkAgain, pkForm);
    const sig = unhex(sigForm);
    assert.equal(sig.length, 4695);
    const [edSig, pqSig] = readForm(sig, 64);
    const signed = concat(PREFIX, msg);
    assert.ok(ed25519.verify(edSig, signed, edPk), `ed25519, message ${i}`);
    assert.ok(ml_dsa87.verify(pqSig, signed, pqPk), `ml-dsa-87, message ${i}`);
    assert.ok(!ml_dsa87.verify(pqSig, msg, pqPk), 'the prefix is part of what is signed');
  });
});

test('a noble-made identity is read by ours, and noble-made signatures verify', () => {
  const seed = new Uint8Array(randomBytes(32));
  const edPk = ed25519.getPublicKey(seed);
  const pq = ml_dsa87.keygen(new Uint8Array(randomBytes(32)));
  const secretForm = concat(seed, u32be(2592), pq.publicKey, u32be(4896), pq.secretKey);
  const pkForm = concat(edPk, u32be(2592), pq.publicKey);
  const msg = utf8('signed by noble');
  const signed = concat(PREFIX, msg);
  const sigForm = concat(ed25519.sign(signed, seed), u32be(4627), ml_dsa87.sign(signed, pq.secretKey));
  const tampered = sigForm.slice();
  tampered[68 + 100] ^= 1;
  const edOnly = concat(sigForm.slice(0, 64), u32be(0));

  const other = ml_dsa87.keygen(new Uint8Array(randomBytes(32)));
  const mismatched = concat(seed, u32be(2592), other.publicKey, u32be(4896), pq.secretKey);

  const [ourSign, verified, badPq, noPq, wrongMsg, refused] = run([
    `hsign-sign ${hex(secretForm)} ${hex(msg)}`,
    `hsign-verify ${hex(pkForm)} ${hex(msg)} ${hex(sigForm)}`,
    `hsign-verify ${hex(pkForm)} ${hex(msg)} ${hex(tampered)}`,
    `hsign-verify ${hex(pkForm)} ${hex(msg)} ${hex(edOnly)}`,
    `hsign-verify ${hex(pkForm)} ${hex(utf8('other'))} ${hex(sigForm)}`,
    `hsign-sign ${hex(mismatched)} ${hex(msg)}`,
  ]);
  const [pkAgain, ourSig] = ourSign.split(' ');
  assert.equal(pkAgain, hex(pkForm), 'the Ed25519 key is derived from the seed as noble does');
  const [edSig, pqSig] = readForm(unhex(ourSig), 64);
  assert.ok(ed25519.verify(edSig, signed, edPk));
  assert.ok(ml_dsa87.verify(pqSig, signed, pq.publicKey));
  assert.equal(verified, 'ok');
  assert.match(badPq, /^ERR Decrypt error: pq verify: /);
  assert.match(noPq, /^ERR Decrypt error: pq verify: /);
  assert.match(wrongMsg, /^ERR Decrypt error: ed verify: /);
  assert.match(refused, /^ERR Invalid format: pq sk mismatch/);
});
