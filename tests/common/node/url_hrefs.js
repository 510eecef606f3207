// Reads a JSON array of [input, base-or-null] pairs on stdin and writes a JSON array with the href
// of each as Node's URL parses it, or null when it does not parse.
'use strict';
const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
  const cases = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const hrefs = cases.map(([input, base]) => {
    try {
      return (base === null ? new URL(input) : new URL(input, base)).href;
    } catch {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(hrefs));
});
