// The independent side of the ML-DSA cross-check: @noble/post-quantum under node.
//   usage: node mldsa.mjs NOBLE_DIR < cases
// Each input line is "set xi msg ctx rnd sig tampered" in hex ("-" for an empty field):
// the parameter set (44, 65 or 87), the key seed, message, context and signing randomness
// ("det" for the deterministic variant), then a signature of the implementation under test
// (made with randomness of its own) and a changed copy of it. Each output line is
// "pk sk sigFixed sigOwn okSig okTampered": the keys from xi, the signature with the given
// randomness, one with noble's own randomness, and whether noble accepts the two given
// signatures (1 or 0).
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const dir = process.argv[2];
const dsa = await import(pathToFileURL(`${dir}/node_modules/@noble/post-quantum/ml-dsa.js`).href);
const sets = { 44: dsa.ml_dsa44, 65: dsa.ml_dsa65, 87: dsa.ml_dsa87 };

const fromHex = (s) => Uint8Array.from(Buffer.from(s === '-' ? '' : s, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');

const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [set, xi, msg, ctx, rnd, sig, tampered] = line.trim().split(/\s+/);
  const alg = sets[set];
  const { publicKey, secretKey } = alg.keygen(fromHex(xi));
  const context = fromHex(ctx);
  const extraEntropy = rnd === 'det' ? false : fromHex(rnd);
  const fixed = alg.sign(fromHex(msg), secretKey, { context, extraEntropy });
  const own = alg.sign(fromHex(msg), secretKey, { context });
  const ok = (s) => (alg.verify(fromHex(s), fromHex(msg), publicKey, { context }) ? '1' : '0');
  out.push([toHex(publicKey), toHex(secretKey), toHex(fixed), toHex(own), ok(sig), ok(tampered)].join(' '));
}
process.stdout.write(out.join('\n') + '\n');
