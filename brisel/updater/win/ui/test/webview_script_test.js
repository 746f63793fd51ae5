// Evaluates every updateUI call the window generated and checks that the
// page would receive exactly the text, position and flag the window meant.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const directory = process.argv[2];
const lines = fs.readFileSync(path.join(directory, 'scripts.tsv'), 'utf8')
    .split('\n').filter((line) => line.length > 0);
let failures = 0;
function fail(message) {
  console.error('FAIL: ' + message);
  ++failures;
}

function decodeHex(hex) {
  let text = '';
  for (let i = 0; i < hex.length; i += 4)
    text += String.fromCharCode(parseInt(hex.substr(i, 4), 16));
  return text;
}

if (lines.length < 20)
  fail('expected at least 20 calls, got ' + lines.length);

for (const line of lines) {
  const fields = line.split('\t');
  if (fields.length !== 4) {
    fail('a line that is not four fields: ' + JSON.stringify(line));
    continue;
  }
  const [hex, position, marquee, script] = fields;
  const expected = decodeHex(hex);
  // The script must not carry a raw character that ends a line in
  // JavaScript (a literal with one would not even parse).
  if (/[\r\n\u2028\u2029\0]/.test(script))
    fail('a raw line break or NUL in ' + JSON.stringify(script));
  const calls = [];
  const context = vm.createContext({
    updateUI: (...args) => calls.push(args),
  });
  try {
    vm.runInContext(script, context);
  } catch (error) {
    fail('script does not run: ' + JSON.stringify(script) + ': ' + error);
    continue;
  }
  if (calls.length !== 1) {
    fail(calls.length + ' calls from ' + JSON.stringify(script));
    continue;
  }
  const [status, pos, isMarquee] = calls[0];
  if (calls[0].length !== 3)
    fail(calls[0].length + ' arguments from ' + JSON.stringify(script));
  if (status !== expected)
    fail('status ' + JSON.stringify(status) + ' instead of ' +
         JSON.stringify(expected));
  if (pos !== Number(position))
    fail('position ' + pos + ' instead of ' + position);
  if (isMarquee !== (marquee === 'true'))
    fail('marquee ' + isMarquee + ' instead of ' + marquee);
}

console.log(lines.length + ' calls checked, ' + failures + ' failures');
process.exit(failures ? 1 : 0);
