// A window's picture taken from the X display with xwd, as PNG: the way to a screenshot that does not
// need the web view to answer.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { crc32, deflateSync } from "node:zlib";

const run = promisify(execFile);

/** The PNG of an XWD dump of a true-colour window (what xwd writes for a 24- or 32-bit visual). */
export function xwdToPng(xwd) {
  const field = (index) => xwd.readUInt32BE(index * 4);
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine] = [0, 2, 4, 5, 7, 11, 12].map(field);
  const [redMask, greenMask, blueMask, colours] = [14, 15, 16, 19].map(field);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`an XWD picture of format ${format} with ${bitsPerPixel} bits per pixel is not read here`);
  }
  const data = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  const channel = (pixel, mask) => {
    const shift = 31 - Math.clz32(mask) - 7;
    return shift >= 0 ? (pixel & mask) >>> shift : (pixel & mask) << -shift;
  };
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    const out = y * (1 + width * 3);
    rows[out] = 0; // no filter
    for (let x = 0; x < width; x++) {
      const at = data + y * bytesPerLine + x * bytes;
      const pixel = bytes === 4 ? (byteOrder === 0 ? xwd.readUInt32LE(at) : xwd.readUInt32BE(at)) : byteOrder === 0 ? xwd.readUIntLE(at, 3) : xwd.readUIntBE(at, 3);
      rows[out + 1 + x * 3] = channel(pixel, redMask);
      rows[out + 2 + x * 3] = channel(pixel, greenMask);
      rows[out + 3 + x * 3] = channel(pixel, blueMask);
    }
  }
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** The PNG of window `windowId` on `display`, taken by xwd. */
export async function windowPng(display, windowId) {
  const { stdout } = await run("xwd", ["-silent", "-id", windowId], {
    env: { ...process.env, DISPLAY: display },
    encoding: "buffer",
    maxBuffer: 64 * 1024 * 1024,
    timeout: 60000,
  });
  return xwdToPng(stdout);
}
