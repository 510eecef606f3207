// Times `new URL(input[, base]).href` over the cases of a JSON file: { "rounds": n, "cases": [[input,
// base-or-null], ...] }. Prints the nanoseconds per parse of the fastest round.
'use strict';
const fs = require('fs');
const { rounds, cases } = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let sink = 0;
const parseAll = () => {
  for (const [input, base] of cases) {
    try {
      sink += (base === null ? new URL(input) : new URL(input, base)).href.length;
    } catch {
      sink += 1;
    }
  }
};
for (let i = 0; i < 3; ++i) parseAll(); // warm-up: let the JIT settle
let best = Infinity;
for (let r = 0; r < rounds; ++r) {
  const start = process.hrtime.bigint();
  parseAll();
  best = Math.min(best, Number(process.hrtime.bigint() - start));
}
process.stdout.write(`${best / cases.length} ${sink}\n`);
