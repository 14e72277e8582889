// AES-256-GCM in script, for pages without WebCrypto: browsers give
// crypto.subtle only to secure addresses, and a page opened over plain
// HTTP (a phone on the LAN) still has to seal and open files. The bytes
// are the same as WebCrypto's: ciphertext followed by the 16-byte tag,
// with the 16-byte IV derived as GCM does for any IV not of 12 bytes.
import { gcm } from '@noble/ciphers/aes.js';

// Script AES is slower than the browser's own, so each piece waits for the
// next turn of the event loop: a long file opened piece by piece lets the
// page draw between them instead of freezing it.
const nextTurn = () => new Promise((ok) => { setTimeout(ok, 0); });

/** A key of raw bytes as { seal(iv, aad, plain), open(iv, aad, sealed) }, each giving bytes; open throws on a wrong tag. */
export function gcmKey(raw) {
  const key = Uint8Array.from(raw);
  return {
    seal: async (iv, aad, plain) => { await nextTurn(); return gcm(key, iv, aad).encrypt(plain); },
    open: async (iv, aad, sealed) => { await nextTurn(); return gcm(key, iv, aad).decrypt(sealed); },
  };
}
