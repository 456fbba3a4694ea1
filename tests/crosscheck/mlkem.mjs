// The independent side of the ML-KEM-768 cross-check: @noble/post-quantum under node.
//   usage: node mlkem.mjs NOBLE_DIR < cases
// Each input line is "d z m ct tampered" in hex: seeds d, z and m, then a ciphertext of the
// implementation under test (made with a random m of its own) and a changed copy of it.
// Each output line is "ek dk ct ss ct2 ss2 ssOf(ct) ssOf(tampered)": the keys from (d, z),
// the encapsulation from m, one from a random m of noble's own, and noble's decapsulation
// of the two given ciphertexts.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const dir = process.argv[2];
const { ml_kem768 } = await import(pathToFileURL(`${dir}/node_modules/@noble/post-quantum/ml-kem.js`).href);

const fromHex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');

const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [d, z, m, ct, tampered] = line.trim().split(/\s+/).map(fromHex);
  const seed = new Uint8Array(64);
  seed.set(d, 0);
  seed.set(z, 32);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const fixed = ml_kem768.encapsulate(publicKey, m);
  const own = ml_kem768.encapsulate(publicKey);
  out.push([
    publicKey, secretKey, fixed.cipherText, fixed.sharedSecret, own.cipherText, own.sharedSecret,
    ml_kem768.decapsulate(ct, secretKey), ml_kem768.decapsulate(tampered, secretKey),
  ].map(toHex).join(' '));
}
process.stdout.write(out.join('\n') + '\n');
