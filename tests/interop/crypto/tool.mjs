// Runs crypto_interop_tool with request lines and returns its answer lines.
import { spawnSync } from 'node:child_process';

const TOOL = process.env.ZEVO_CRYPTO_TOOL;

export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
export const utf8 = (s) => new TextEncoder().encode(s);
export const arg = (b) => (b.length === 0 ? '-' : hex(b));
export const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
export const u32be = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n); return b; };

export function run(lines) {
  if (!TOOL) throw new Error('ZEVO_CRYPTO_TOOL is not set (run through ctest)');
  const r = spawnSync(TOOL, [], { input: lines.join('\n') + '\n', encoding: 'utf8', timeout: 120_000, maxBuffer: 1 << 28 });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`tool exited with ${r.status}: ${r.stderr}`);
  const out = r.stdout.split('\n');
  out.pop();
  if (out.length !== lines.length) throw new Error(`expected ${lines.length} answers, got ${out.length}`);
  return out;
}

export const one = (line) => run([line])[0];
