// ML-DSA-87: our keys and signatures against @noble/post-quantum, both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { arg, hex, one, run, unhex, utf8 } from './tool.mjs';

const seeds = [new Uint8Array(32), new Uint8Array(32).fill(0xff), new Uint8Array(randomBytes(32))];

test('the same seed gives the same key pair in both', () => {
  const answers = run(seeds.map((s) => `mldsa-keygen ${hex(s)}`));
  seeds.forEach((seed, i) => {
    const [pk, sk] = answers[i].split(' ');
    const noble = ml_dsa87.keygen(seed);
    assert.equal(pk, hex(noble.publicKey));
    assert.equal(sk, hex(noble.secretKey));
  });
});

test('our signatures verify with noble, with and without a context', () => {
  const [pkHex, skHex] = one('mldsa-keygen -').split(' ');
  const pk = unhex(pkHex);
  assert.equal(pk.length, 2592);
  assert.equal(skHex.length, 2 * 4896);
  const cases = [
    { msg: new Uint8Array(0), ctx: new Uint8Array(0) },
    { msg: utf8('expert manifest'), ctx: new Uint8Array(0) },
    { msg: new Uint8Array(randomBytes(10_000)), ctx: new Uint8Array(0) },
    { msg: utf8('with context'), ctx: utf8('zevo') },
    { msg: utf8('longest context'), ctx: new Uint8Array(255).fill(7) },
  ];
  const sigs = run(cases.map((c) => `mldsa-sign ${skHex} ${arg(c.msg)} ${arg(c.ctx)} -`));
  cases.forEach((c, i) => {
    const sig = unhex(sigs[i]);
    assert.equal(sig.length, 4627);
    assert.ok(ml_dsa87.verify(sig, c.msg, pk, { context: c.ctx }), `case ${i}`);
    const other = new Uint8Array(c.msg.length + 1);
    other.set(c.msg);
    assert.ok(!ml_dsa87.verify(sig, other, pk, { context: c.ctx }), `case ${i}, other message`);
  });
});

test('signatures with the same randomness are byte-identical', () => {
  const seed = seeds[2];
  const { secretKey } = ml_dsa87.keygen(seed);
  const msg = utf8('deterministic');
  const rnd = new Uint8Array(randomBytes(32));
  const [ours0, oursRnd] = run([
    `mldsa-sign ${hex(secretKey)} ${hex(msg)} - ${hex(new Uint8Array(32))}`,
    `mldsa-sign ${hex(secretKey)} ${hex(msg)} ${hex(utf8('ctx'))} ${hex(rnd)}`,
  ]);
  assert.equal(ours0, hex(ml_dsa87.sign(msg, secretKey, { extraEntropy: false })));
  assert.equal(oursRnd, hex(ml_dsa87.sign(msg, secretKey, { extraEntropy: rnd, context: utf8('ctx') })));
});

test('noble signatures verify with ours; altered ones do not', () => {
  const { publicKey, secretKey } = ml_dsa87.keygen(new Uint8Array(randomBytes(32)));
  const msg = utf8('knowledge bundle');
  const sig = ml_dsa87.sign(msg, secretKey);
  const withCtx = ml_dsa87.sign(msg, secretKey, { context: utf8('c') });
  const bad = sig.slice();
  bad[1234] ^= 1;
  const answers = run([
    `mldsa-verify ${hex(publicKey)} ${hex(msg)} ${hex(sig)} -`,
    `mldsa-verify ${hex(publicKey)} ${hex(msg)} ${hex(withCtx)} ${hex(utf8('c'))}`,
    `mldsa-verify ${hex(publicKey)} ${hex(msg)} ${hex(withCtx)} -`,
    `mldsa-verify ${hex(publicKey)} ${hex(msg)} ${hex(bad)} -`,
    `mldsa-verify ${hex(publicKey)} ${hex(utf8('knowledge bundlE'))} ${hex(sig)} -`,
    `mldsa-pk-of ${hex(secretKey)}`,
    // Our signer works with a noble secret key.
    `mldsa-sign ${hex(secretKey)} ${hex(msg)} - -`,
  ]);
  assert.deepEqual(answers.slice(0, 5), ['1', '1', '0', '0', '0']);
  assert.equal(answers[5], hex(publicKey));
  assert.ok(ml_dsa87.verify(unhex(answers[6]), msg, publicKey));
});
