// BLAKE3 known answers: ours against @noble/hashes and, where installed, b3sum.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { blake3 } from '@noble/hashes/blake3.js';
import { arg, hex, run } from './tool.mjs';

const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => i % 251);
const LENGTHS = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 8193, 16384, 31744, 102400];
const inputs = [...LENGTHS.map(pattern), new Uint8Array(randomBytes(300_000))];
const key = new Uint8Array(randomBytes(32));

test('plain, keyed and extended output match noble', () => {
  const lines = inputs.flatMap((m) => [
    `blake3 ${arg(m)}`,
    `blake3-keyed ${hex(key)} ${arg(m)}`,
    `blake3 ${arg(m)} 131`,
  ]);
  const answers = run(lines);
  inputs.forEach((m, i) => {
    assert.equal(answers[3 * i], hex(blake3(m)), `hash of ${m.length} bytes`);
    assert.equal(answers[3 * i + 1], hex(blake3(m, { key })), `keyed hash of ${m.length} bytes`);
    assert.equal(answers[3 * i + 2], hex(blake3(m, { dkLen: 131 })), `xof of ${m.length} bytes`);
  });
});

const b3sum = spawnSync('b3sum', ['--version'], { encoding: 'utf8', timeout: 10_000 });
test('plain and keyed hashes match b3sum', { skip: b3sum.status === 0 ? false : 'b3sum not installed' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'zevo-b3-'));
  try {
    const answers = run(inputs.flatMap((m) => [`blake3 ${arg(m)}`, `blake3-keyed ${hex(key)} ${arg(m)}`]));
    inputs.forEach((m, i) => {
      const file = join(dir, `in${i}`);
      writeFileSync(file, m);
      const plain = spawnSync('b3sum', ['--no-names', file], { encoding: 'utf8', timeout: 30_000 });
      const keyed = spawnSync('b3sum', ['--keyed', '--no-names', file], { input: key, encoding: 'utf8', timeout: 30_000 });
      assert.equal(plain.stdout.trim(), answers[2 * i], `b3sum of ${m.length} bytes`);
      assert.equal(keyed.stdout.trim(), answers[2 * i + 1], `b3sum --keyed of ${m.length} bytes`);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
