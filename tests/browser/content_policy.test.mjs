// The page under the bridge's Content-Security-Policy: its look and its behaviour come from
// the bridge's own stylesheet and script, nothing is written inline, and nothing the page
// does while a person uses it needs more than the policy allows.

import assert from 'node:assert/strict';
import { bridgeTest, testProgram, waitFor } from './harness.mjs';

// Without its helper program this test proves nothing: the file fails, it never skips.
if (!testProgram('fake_adb')) throw new Error('the test helper program fake_adb is not built');

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; form-action 'self'; frame-ancestors 'none'";
const FILES = [
  { path: '/', type: 'text/html; charset=utf-8' },
  { path: '/bridge.css', type: 'text/css; charset=utf-8' },
  { path: '/bridge.js', type: 'text/javascript; charset=utf-8' },
  { path: '/favicon.svg', type: 'image/svg+xml' },
];
// Colours of web/bridge.css, as the browser reports them, in the dark scheme and the light.
const DARK = {
  background: 'rgb(11, 11, 16)', // #0b0b10
  brand: 'rgb(255, 138, 76)', // #ff8a4c
  chosenEdge: 'rgb(255, 98, 0)', // #ff6200
  fieldError: 'rgb(255, 179, 127)', // #ffb37f
  countdown: 'rgb(255, 179, 127)', // #ffb37f
  green: 'rgb(53, 208, 127)', // #35d07f
};
const LIGHT = {
  background: 'rgb(244, 244, 248)', // #f4f4f8
  brand: 'rgb(176, 63, 0)', // #b03f00
  chosenEdge: 'rgb(255, 98, 0)', // #ff6200
  fieldError: 'rgb(138, 51, 0)', // #8a3300
  countdown: 'rgb(138, 51, 0)', // #8a3300
  green: 'rgb(31, 154, 85)', // #1f9a55
};
const ORANGE = 'rgb(255, 98, 0)'; // #ff6200, the main button in both
const TARGET = '10.77.6.20';

function look(s, selector, property) {
  return s.page.locator(selector).first().evaluate((node, name) => getComputedStyle(node)[name], property);
}

// The same look in both schemes, as the system asks for it.
async function looks(s, selector, property, key) {
  const seen = {};
  for (const [scheme, colours] of [['dark', DARK], ['light', LIGHT]]) {
    await s.page.emulateMedia({ colorScheme: scheme });
    seen[scheme] = [await look(s, selector, property), colours[key]];
  }
  return seen;
}

function assertLooks(seen, what) {
  for (const [scheme, [got, want]] of Object.entries(seen)) assert.equal(got, want, `${what} (${scheme})`);
}

bridgeTest('a whole journey runs under the strict policy, styled by the bridge’s stylesheet', {
  adb: `match start-server
match connect
out "connected to ${TARGET}:5555\\n"
match -s * get-state
call 3+
out "device\\n"
match -s * get-state
err "error: device unauthorized.\\n"
exit 1
match -s * install -r
out "Success\\n"
match -s * shell
out "package:com.example.demo\\n"
`,
  lan: { own: '10.77.6.1/24', devices: [TARGET] },
}, async (s) => {
  const responses = [];
  s.page.on('response', (r) => responses.push({ path: new URL(r.url()).pathname, status: r.status(),
    headers: r.headers() }));
  await s.goto();
  // Headless Chromium does not ask for the icon by itself: the page's own link is followed.
  await s.page.evaluate(async () => fetch(document.querySelector('link[rel="icon"]').href));

  // The page and its files, each from the bridge's own path with its type and the policy.
  for (const file of FILES) {
    const reply = responses.find((r) => r.path === file.path);
    assert.ok(reply, `${file.path} was loaded`);
    assert.deepEqual([reply.status, reply.headers['content-type'], reply.headers['content-security-policy']],
      [200, file.type, POLICY], file.path);
  }
  // Nothing written into the markup: no style or script element of its own, no style
  // attribute, no event-handler attribute.
  const inline = await s.page.evaluate(() => ({
    styleElements: document.querySelectorAll('style').length,
    inlineScripts: [...document.scripts].filter((script) => !script.src).length,
    styleAttributes: document.querySelectorAll('[style]').length,
    handlers: [...document.querySelectorAll('*')].flatMap((node) => [...node.attributes])
      .map((a) => a.name).filter((name) => name.startsWith('on')),
  }));
  assert.deepEqual(inline, { styleElements: 0, inlineScripts: 0, styleAttributes: 0, handlers: [] });

  // The stylesheet applied (a page without it is white), in the scheme the system asks
  // for, and the script ran: it asked for /health and shows the engine it was told about.
  assertLooks(await looks(s, 'body', 'backgroundColor', 'background'), 'page background');
  assertLooks(await looks(s, 'header .brand', 'color', 'brand'), 'brand');
  await s.page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await look(s, '#tvReady', 'backgroundColor'), ORANGE);
  await s.page.locator('#advanced > summary').click();
  await waitFor(async () => s.page.locator('#engineNote').isVisible(), 'the engine line');
  assert.equal(await s.text('engineText'), 'The Bridge uses Android Platform Tools (adb) found on this computer.');

  // A scan: the rows the script builds take their look from the stylesheet, and the one
  // device found is chosen, marked by more than colour.
  await s.page.getByRole('button', { name: 'My TV is ready' }).click();
  await waitFor(async () => (await s.page.locator('#scanResults .found').count()) === 1, 'the scan row', 20000);
  assert.equal(await look(s, '#scanResults .found', 'display'), 'flex');
  await waitFor(async () => (await s.page.locator('#scanResults .found').getAttribute('aria-pressed')) === 'true', 'the row chosen');
  assert.equal(await look(s, '#scanResults .found .found-mark svg', 'display'), 'block');
  assertLooks(await looks(s, '#scanResults .found', 'borderTopColor', 'chosenEdge'), 'chosen row');
  await s.page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await s.page.inputValue('#host'), TARGET);
  await s.page.getByRole('button', { name: 'Next: choose the app' }).click();

  // The two sources swap their pressed state, and with it their look.
  await s.page.getByRole('button', { name: 'Kestrova code' }).click();
  assert.equal(await look(s, '#uploadTab', 'borderTopColor'), 'rgb(118, 118, 146)');
  await s.page.getByRole('button', { name: 'File on this computer' }).click();
  assert.equal(await look(s, '#uploadTab', 'borderTopColor'), ORANGE);

  // A refusal at its field.
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(4096, 7)]) });
  await s.page.fill('#port', '0');
  await s.page.getByRole('button', { name: 'Install on TV' }).click();
  // The bridge checks the address: its answer comes a moment later.
  await waitFor(async () => (await s.text('portError')) === 'Enter a port number from 1 to 65535. Fire TVs use 5555.',
    'the refusal');
  assertLooks(await looks(s, '#portError', 'color', 'fieldError'), 'field error');
  await s.page.emulateMedia({ colorScheme: 'light' });

  // The install, through the TV's prompt with its countdown, to the green card.
  await s.page.fill('#port', '5555');
  await s.page.getByRole('button', { name: 'Install on TV' }).click();
  await waitFor(async () => s.page.locator('#countdown').isVisible(), 'the countdown', 30000);
  assertLooks(await looks(s, '#countdown', 'color', 'countdown'), 'countdown');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install', 30000);
  assertLooks(await looks(s, '#status', 'borderLeftColor', 'green'), 'success edge');
  await s.page.emulateMedia({ colorScheme: 'light' });

  // In a contrast theme the buttons keep an outline, and the chosen source a mark.
  // (Otherwise their edge is transparent: the fill alone shows a button.)
  const TRANSPARENT = 'rgba(0, 0, 0, 0)';
  assert.equal(await look(s, '#installAnother', 'borderTopColor'), TRANSPARENT);
  await s.page.emulateMedia({ forcedColors: 'active' });
  assert.notEqual(await look(s, '#installAnother', 'borderTopColor'), TRANSPARENT);
  await s.page.emulateMedia({ forcedColors: 'none' });

  // A confirmed shell command and its output.
  s.confirmAnswer = true;
  await s.page.fill('#command', 'pm list packages');
  await s.page.getByRole('button', { name: 'Review & run command' }).click();
  await waitFor(async () => (await s.text('commandResult')) === 'Command completed.', 'the command', 30000);
  assert.equal(await s.text('commandOutput'), 'package:com.example.demo\n');
  assert.equal(await look(s, '#commandOutput', 'fontFamily'), 'ui-monospace, Consolas, monospace');

  // Not one refusal by the policy, neither as an event nor on the console.
  s.assertCleanPage();

  // The policy is in force and both listeners hear it: a style attribute and an inline
  // script are refused and reported, while a script setting element.style is allowed.
  const probe = await s.page.evaluate(() => {
    const attribute = document.createElement('p');
    attribute.setAttribute('style', 'color: rgb(1, 2, 3)');
    const property = document.createElement('p');
    property.style.color = 'rgb(4, 5, 6)';
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.append(attribute, property, script);
    const seen = { attribute: getComputedStyle(attribute).color, property: getComputedStyle(property).color,
      inlineRan: window.inlineRan === true };
    attribute.remove();
    property.remove();
    script.remove();
    return seen;
  });
  assert.notEqual(probe.attribute, 'rgb(1, 2, 3)');
  assert.equal(probe.property, 'rgb(4, 5, 6)');
  assert.equal(probe.inlineRan, false);
  await waitFor(() => s.violations.length === 2, 'both refusals reported');
  assert.deepEqual(s.violations.map((v) => v.split(' ')[0]).sort(), ['script-src-elem', 'style-src-attr']);
  await waitFor(() => s.consoleMessages.filter((m) => /Content Security Policy/.test(m)).length === 2,
    'both refusals on the console');
  // Those two were this probe's own; the page itself must stay clean to the end.
  s.violations.length = 0;
  s.consoleMessages.length = 0;
});
