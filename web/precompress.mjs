// Writes "<file>.gz" next to every text file of dist/ that gzip makes smaller: the
// box's web server sends it to browsers that accept gzip, so the board does not
// compress on every request and the first load over a slow link is about a third.
//   node precompress.mjs [dir]      (default dist; run by "npm run build")
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { constants, gzipSync } from 'node:zlib';

const TEXT = /\.(html|js|css|svg|json|txt)$/;
const root = process.argv[2] || 'dist';

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* files(p);
    else yield p;
  }
}

let plain = 0;
let packed = 0;
for (const f of files(root)) {
  if (!TEXT.test(f)) continue;
  const body = readFileSync(f);
  const gz = gzipSync(body, { level: constants.Z_BEST_COMPRESSION });
  if (gz.length >= body.length) continue;
  writeFileSync(`${f}.gz`, gz);
  plain += body.length;
  packed += gz.length;
}
console.log(`precompress: ${plain} bytes of text as ${packed} bytes gzip`);
