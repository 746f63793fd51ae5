// Runs the WebView2 window's page in jsdom with a stand-in for the WebView2
// host object and drives it with the window's own updateUI calls.
'use strict';
const fs = require('fs');
const path = require('path');

let jsdom;
try {
  jsdom = require('jsdom');
} catch (error) {
  console.log('SKIPPED: jsdom is not installed (node-jsdom)');
  process.exit(77);
}
const {JSDOM, VirtualConsole} = jsdom;

const directory = process.argv[2];
const html = fs.readFileSync(path.join(directory, 'page.html'), 'utf8');
const calls = fs.readFileSync(path.join(directory, 'scripts.tsv'), 'utf8')
    .split('\n').filter((line) => line.length > 0).map((line) => {
      const [hex, position, marquee, script] = line.split('\t');
      let status = '';
      for (let i = 0; i < hex.length; i += 4)
        status += String.fromCharCode(parseInt(hex.substr(i, 4), 16));
      return {status, position: Number(position), marquee: marquee === 'true',
              script};
    });

let failures = 0;
function check(condition, message) {
  if (!condition) {
    console.error('FAIL: ' + message);
    ++failures;
  }
}

function load(withHost) {
  const posted = [];
  const warnings = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('warn', (message) => warnings.push(message));
  virtualConsole.on('jsdomError', (error) => warnings.push('error: ' + error));
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    virtualConsole,
    beforeParse(window) {
      if (withHost)
        window.chrome = {webview: {postMessage: (m) => posted.push(m)}};
    },
  });
  return new Promise((resolve) => {
    dom.window.document.addEventListener('DOMContentLoaded', () => {
      // After the page's own listener, which was added first.
      setTimeout(() => resolve({dom, posted, warnings}), 0);
    });
  });
}

function find(predicate, what) {
  const call = calls.find(predicate);
  if (!call)
    throw new Error('no generated call for ' + what);
  return call;
}

(async () => {
  // The document itself.
  {
    const {dom, posted, warnings} = await load(true);
    const document = dom.window.document;
    check(document.documentElement.lang === 'en', 'lang');
    check(document.characterSet === 'UTF-8', 'charset');
    check(document.title === 'Varnel Updater', 'title');
    const viewport = document.querySelector('meta[name="viewport"]');
    check(viewport &&
          viewport.content === 'width=device-width, initial-scale=1.0',
          'viewport');
    const container = document.querySelector('body > .container');
    check(container !== null, 'one container block');
    const order = Array.from(container.children).map((e) => e.id ||
                                                           e.className);
    check(JSON.stringify(order) ===
          JSON.stringify(['status-text', 'progress-bar-container',
                          'cancel-btn']),
          'container children ' + JSON.stringify(order));
    const bar = document.getElementById('progress-bar');
    check(bar.parentElement.className === 'progress-bar-container',
          'bar inside its track');
    check(bar.className === 'progress-bar-fill', 'bar class');
    const status = document.getElementById('status-text');
    const button = document.getElementById('cancel-btn');
    check(status.textContent === 'Initializing...', 'initial status');
    check(button.textContent === 'Cancel', 'button text');
    check(JSON.stringify(posted) === '["ui_ready"]',
          'posted at load ' + JSON.stringify(posted));
    check(warnings.length === 0, 'warnings ' + JSON.stringify(warnings));
    const style = dom.window.getComputedStyle(bar);
    check(style.backgroundColor === 'rgb(26, 115, 232)',
          'bar colour ' + style.backgroundColor);

    // The marquee call.
    const marquee = find((c) => c.position === 0 && c.marquee, 'marquee');
    dom.window.eval(marquee.script);
    check(status.textContent === marquee.status, 'marquee status');
    check(bar.classList.contains('marquee'), 'marquee class added');
    check(bar.style.width === '0%', 'marquee width ' + bar.style.width);
    check(button.style.display !== 'none', 'button shown while marquee');

    // 60 %: the marquee goes.
    const sixty = find((c) => c.position === 60 && !c.marquee, '60 %');
    dom.window.eval(sixty.script);
    check(bar.style.width === '60%', '60 % width ' + bar.style.width);
    check(!bar.classList.contains('marquee'), 'marquee class removed');
    check(button.style.display !== 'none', 'button shown at 60 %');

    // Every generated text arrives unchanged in the status line.
    for (const call of calls) {
      if (call.position >= 100)
        continue;
      dom.window.eval(call.script);
      check(status.textContent === call.status,
            'status ' + JSON.stringify(status.textContent) + ' instead of ' +
            JSON.stringify(call.status));
    }
    check(document.querySelectorAll('script').length === 1,
          'no script injected by a status text');
    check(button.style.display !== 'none', 'button shown below 100 %');

    // 100: full bar, no button.
    const done = find((c) => c.position === 100, 'completion');
    dom.window.eval(done.script);
    check(status.textContent === done.status, 'completion status');
    check(bar.style.width === '100%', 'full bar ' + bar.style.width);
    check(button.style.display === 'none', 'button hidden at 100');
  }

  // A click on Cancel.
  {
    const {dom, posted} = await load(true);
    const document = dom.window.document;
    const button = document.getElementById('cancel-btn');
    button.click();
    check(JSON.stringify(posted) === '["ui_ready","cancel_installation"]',
          'posted after click ' + JSON.stringify(posted));
    check(document.getElementById('status-text').textContent ===
          'Cancelling...', 'cancelling status');
    check(button.disabled, 'button disabled');
    button.click();
    check(posted.length === 2, 'a disabled button posts nothing more');
  }

  // Without the host object.
  {
    const {dom, warnings} = await load(false);
    const document = dom.window.document;
    check(JSON.stringify(warnings) === '["WebView2 API not found!"]',
          'warnings without host ' + JSON.stringify(warnings));
    document.getElementById('cancel-btn').click();
    check(document.getElementById('status-text').textContent ===
          'Initializing...', 'a click without host changes nothing');
    check(!document.getElementById('cancel-btn').disabled,
          'button stays enabled without host');
  }

  console.log('page checks done, ' + failures + ' failures');
  process.exit(failures ? 1 : 0);
})().catch((error) => {
  console.error('FAIL: ' + error);
  process.exit(1);
});
