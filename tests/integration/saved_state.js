'use strict';
// Reads the organ's state out of the standalone settings file: the processor's binary XML
// (an 8-byte header, then the text), stored in the framework's own base-64 form
// ("<size>.<chars>", six bits per character, least significant bit first).
// usage: node saved_state.js SETTINGS_FILE PARAM_ID   -> prints "<value>\n<uicfg JSON>"
const fs = require('fs');

function juceBase64Decode(text) {
  const table = '.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+';
  const dot = text.indexOf('.');
  const out = Buffer.alloc(Number(text.slice(0, dot)));
  let bit = 0;
  for (const c of text.slice(dot + 1)) {
    const v = table.indexOf(c);
    if (v < 0) continue;
    for (let b = 0; b < 6; b++, bit++) if ((v >> b) & 1 && (bit >> 3) < out.length) out[bit >> 3] |= 1 << (bit & 7);
  }
  return out;
}
const unescape = s => s.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&apos;/g, "'")
  .replace(/&#(\d+);/g, (m, n) => String.fromCharCode(Number(n))).replace(/&amp;/g, '&');

module.exports = { juceBase64Decode };

if (require.main === module) {
  const [file, id] = process.argv.slice(2);
  const settings = fs.readFileSync(file, 'utf8');
  const encoded = (settings.match(/name="filterState" val="([^"]+)"/) || [])[1];
  if (!encoded) { console.error('no saved state in ' + file); process.exit(1); }
  const xml = juceBase64Decode(encoded).subarray(8).toString('utf8');
  const value = (xml.match(new RegExp('<PARAM id="' + id + '" value="([^"]*)"')) || [])[1];
  const uicfg = (xml.match(/uicfg="([^"]*)"/) || [])[1];
  console.log(value === undefined ? 'missing' : value);
  console.log(uicfg === undefined ? '' : unescape(uicfg));
}
