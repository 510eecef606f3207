// Encodings of the token fetch: form encoding, base64url and the PKCE pair.

import Base64 from "crypto-js/enc-base64";
import sha256 from "crypto-js/sha256";

const UNRESERVED = /[A-Za-z0-9\-_.~]/;

/**
 * application/x-www-form-urlencoded for one name or value: the UTF-8 bytes percent-encoded with
 * upper-case hex, only ASCII letters, digits and "-", "_", ".", "~" left as they are, a blank as "+".
 */
export function formEncode(text: string): string {
  let out = "";
  for (const byte of new TextEncoder().encode(text)) {
    const char = String.fromCharCode(byte);
    if (byte < 0x80 && UNRESERVED.test(char)) out += char;
    else if (byte === 0x20) out += "+";
    else out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

function toBase64Url(base64: string): string {
  return base64.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Base64url without padding (RFC 4648). */
export function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return toBase64Url(btoa(binary));
}

/** Standard Base64 of the UTF-8 bytes of `text`. */
export function base64OfText(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export interface PkcePair {
  verifier: string;
  /** base64url of the SHA-256 of the verifier ("S256"). */
  challenge: string;
}

/** A PKCE verifier made of 32 random bytes (43 characters) and its S256 challenge. */
export function createPkcePair(random: Uint8Array): PkcePair {
  const verifier = base64Url(random);
  return { verifier, challenge: toBase64Url(Base64.stringify(sha256(verifier))) };
}

/** The state of one sign-in, from 32 random bytes (43 characters). */
export function createOAuthState(random: Uint8Array): string {
  return base64Url(random);
}
