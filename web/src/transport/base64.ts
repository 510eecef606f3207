// Base64 for request and answer bodies. Bodies may be large (100 MB and more): bytes are turned
// into text a slice at a time so that no single call receives more arguments than an engine allows.

const SLICE = 32768;

/** Bytes to standard Base64 with padding. */
export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += SLICE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(at, at + SLICE) as unknown as number[]));
  }
  return btoa(parts.join(""));
}

/** Standard Base64 back to bytes. Throws on text that is not Base64. */
export function base64ToBytes(base64: string): Uint8Array {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
