// The page driving whole operations through the real bridge: a scan over a test LAN, an
// uploaded and a relay-code install followed to their end, and shell commands, with a
// scripted adb and a scripted HTTPS relay standing in for the Fire TV and the relay.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { bridgeTest, testProgram, waitFor } from './harness.mjs';

// Without their helper programs these tests prove nothing: the file fails, it never skips.
const missing = ['fake_adb', 'fake_relay'].filter((name) => !testProgram(name));
if (missing.length) throw new Error(`the test helper programs ${missing.join(', ')} are not built`);

// The light scheme's green and orange edges of web/bridge.css, as the browser reports them.
const GREEN = 'rgb(31, 154, 85)'; // #1f9a55
const ORANGE = 'rgb(210, 86, 15)'; // #d2560f
const TARGET = '10.77.0.5';

// Records every state and message the status card shows, so that short-lived stages and
// texts that the next poll replaces are not missed.
async function recordStatus(s) {
  await s.page.evaluate(() => {
    window.seen = [];
    const note = () => {
      const shown = `${document.getElementById('state').textContent} | ${document.getElementById('message').textContent}`
        + (document.getElementById('approval').hidden ? '' : ' | prompt drawn');
      if (window.seen.at(-1) !== shown) window.seen.push(shown);
    };
    new MutationObserver(note).observe(document.getElementById('status'),
      { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
  });
  return async () => s.page.evaluate(() => window.seen);
}

async function leftBorder(s) {
  return s.page.locator('#status').evaluate((card) => getComputedStyle(card).borderLeftColor);
}

async function markupElements(s, selector) {
  return s.page.locator(`${selector} *`).count();
}

async function setTarget(s, host, port) {
  await s.page.evaluate(([h, p]) => {
    document.getElementById('host').value = h;
    document.getElementById('port').value = p;
  }, [host, port]);
}

function adbScript(rules) {
  return `${rules.trim()}\n`;
}

const startAndConnect = `
match start-server
err "* daemon not running; starting now at tcp:5037\\n* daemon started successfully\\n"
match connect
out "connected to ${TARGET}:5555\\n"
`;

bridgeTest('a scan lists the hosts in the bridge’s order and a row fills the address', {
  adb: 'stub', lan: { own: '10.77.5.1/24', devices: ['10.77.5.2', '10.77.5.10', '10.77.5.100'] },
}, async (s) => {
  await s.goto();
  await s.page.getByRole('button', { name: 'My TV is ready' }).click();
  // The Find step looks at once; a typed address is sent along as a hint for the next look.
  await waitFor(async () => (await s.page.locator('#scanResults .found').count()) === 3, 'the first look', 20000);
  await s.page.fill('#host', ' 10.77.5.9 ');
  await s.page.locator('#port').evaluate((input) => { input.value = ''; });
  await s.page.getByRole('button', { name: 'Look again' }).click();
  assert.equal(await s.page.locator('#scanDevices').isDisabled(), true, 'one scan at a time');
  assert.equal(await s.text('scanMessage'), 'Looking for your TV… this takes up to 12 seconds.');
  await waitFor(async () => (await s.page.locator('#scanResults .found').count()) > 0, 'the scan rows', 20000);

  const rows = await s.page.locator('#scanResults .found-name').allTextContents();
  assert.deepEqual(rows, ['10.77.5.10', '10.77.5.100', '10.77.5.2']);
  assert.equal(await s.text('scanMessage'), 'Found 3 devices. Choose your TV.');
  // The bridge's own words are there for whoever asks.
  assert.equal(await s.text('scanDetailsText'), 'Found reachable TCP endpoint(s). Discovery only checked the selected '
    + 'port; it did not connect to ADB or run shell commands.');
  assert.equal(await s.page.locator('#scanDevices').isDisabled(), false);
  assert.deepEqual(JSON.parse(s.posts('/api/adb/scan')[1].body), { host: '10.77.5.9', port: 5555 });

  await s.page.locator('#scanResults .found').nth(1).click();
  assert.equal(await s.page.inputValue('#host'), '10.77.5.100');
  assert.equal(await s.page.inputValue('#port'), '5555');
  assert.deepEqual(await s.page.locator('#scanResults .found').evaluateAll((r) => r.map((b) => b.getAttribute('aria-pressed'))),
    ['false', 'true', 'false']);

  // The scan's outcome reaches the status record too, but a scan installs nothing: no
  // status card appears, and nothing is painted green.
  await waitFor(async () => (await s.page.evaluate(async () => (await fetch('/api/status')).json())).operation === 'scan',
    'the scan outcome in the status record');
  await s.page.waitForTimeout(1000);
  assert.equal(await s.page.locator('#status').isVisible(), false);
  assert.equal(await s.page.locator('.success').count(), 0);
  await s.shootAll('scan-results');
});

bridgeTest('an uploaded APK is installed and the card follows every stage to Installed', {
  adb: adbScript(`${startAndConnect}
match -s * get-state
call 3+
out "device\\n"
match -s * get-state
err "error: device unauthorized.\\nThis adb server's $ADB_VENDOR_KEYS is not set\\n"
exit 1
match -s * install -r
sleep 2500
out "Performing Streamed Install\\nSuccess\\n"
`),
}, async (s) => {
  await s.rememberTv(` ${TARGET} `, '');
  const seen = await recordStatus(s);

  await s.page.getByRole('button', { name: 'Install on TV' }).click();
  assert.equal(await s.text('apkError'), 'Choose the app file first.');
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'apk');
  assert.deepEqual(s.dialogs, [], 'no alert box');
  assert.deepEqual(s.posts(), []);

  const apk = Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(4096, 7)]);
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive', buffer: apk });
  assert.equal(await s.page.locator('#apkError').isVisible(), false, 'a chosen file clears the error');
  await s.page.getByRole('button', { name: 'Install on TV' }).click();
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install to end', 30000);
  assert.equal(await s.text('message'), `The app was installed on the TV at ${TARGET}.`);
  assert.equal(await leftBorder(s), GREEN);
  await s.shootAll('install-success');

  const stages = (await seen()).map((shown) => shown.split(' | ')[0]);
  const order = ['Waiting for you on the TV', 'Installing', 'Installed'].map((stage) => stages.indexOf(stage));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `stages in order: ${stages}`);
  // While the TV asked, the page drew the prompt and said what to tick.
  assert.ok((await seen()).some((shown) => shown.startsWith('Waiting for you on the TV | ') && shown.endsWith(' | prompt drawn')),
    JSON.stringify(await seen()));

  const [sent] = s.posts('/api/install/upload');
  assert.equal(sent.headers['x-csrf-token'], await s.page.locator('meta[name="csrf-token"]').getAttribute('content'));
  assert.match(sent.headers['content-type'], /^multipart\/form-data; boundary=/);
  const install = s.adbCalls().find((call) => call.includes('install'));
  assert.deepEqual(install.slice(0, 4), ['-s', `${TARGET}:5555`, 'install', '-r']);
  assert.deepEqual(s.box.workspaces(), [], 'the workspace is gone');
});

bridgeTest('a relay code is installed, a refusal stays beside its button and relay errors reach the card as text', {
  adb: adbScript(`${startAndConnect}
match -s * get-state
out "device\\n"
match -s * install -r
out "Success\\n"
`),
  // The slow answer about the code keeps the download stage on the card for a few polls.
  relay: `on /info/123456
delay 1500
header Content-Type: application/json
body {"appName":"Demo","sizeBytes":70000}
apk 123456 70000 Demo
on /info/654321
status 404 Not Found
body <b>gone</b> & <img src=x>
`,
}, async (s) => {
  await s.rememberTv(TARGET, '5555', '?code=123456');
  const seen = await recordStatus(s);
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the relay install to end', 30000);
  assert.equal(await s.text('message'), `The app was installed on the TV at ${TARGET}.`);
  assert.ok((await seen()).includes('Downloading | The Bridge is fetching the app from the Kestrova website.'),
    JSON.stringify(await seen()));
  // The browser does not hand out a Blob body; the bridge's strict reading of it, and the
  // target it went on to connect to, show what was sent.
  const [sent] = s.posts('/api/install/code');
  assert.equal(sent.headers['content-type'], 'application/json');
  assert.ok(s.adbCalls().some((call) => call.join(' ') === `connect ${TARGET}:5555`), JSON.stringify(s.adbCalls()));

  // A code the page passes on untouched; the bridge refuses it and the code's field says
  // why, while the outcome of the install stays as it was.
  await s.page.getByRole('button', { name: 'Install another app' }).click();
  await s.page.fill('#code', '12345');
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => (await s.text('codeError')) === 'Enter the six digits the Kestrova website shows.',
    'the refusal');
  assert.equal(await s.text('state'), 'Installed');

  // A code the relay does not know, in plain words; the relay's own words, markup and all,
  // are under Details as text.
  await s.page.fill('#code', '654321');
  await s.page.getByRole('button', { name: 'Download and install' }).click();
  await waitFor(async () => (await s.text('message')) === 'No app was found for this code.', 'the relay error', 30000);
  assert.equal(await s.text('state'), 'Needs your attention');
  const relayError = 'Relay download failed: relay returned HTTP 404: <b>gone</b> & <img src=x>';
  assert.equal(await s.text('statusDetailsText'), `${relayError}\n404`);
  assert.equal(await markupElements(s, '#statusDetails'), 2, 'summary and text, nothing from the relay');
  assert.equal(await leftBorder(s), ORANGE);
  assert.deepEqual(s.box.workspaces(), []);
});

bridgeTest('a confirmed shell command runs once, shows its output as text, and frees the buttons', {
  adb: adbScript(`${startAndConnect}
match -s * get-state
out "device\\n"
match -s * shell false
out "partial <i>line</i>\\n"
exit 1
match -s * shell
sleep 2500
out "hi <b>&</b> <img src=x>\\n"
`),
}, async (s) => {
  await s.goto();
  s.confirmAnswer = true;
  await s.page.locator('#advanced > summary').click();
  await setTarget(s, ` ${TARGET} `, '');
  await s.page.fill('#command', '  echo hi  ');
  await s.page.getByRole('button', { name: 'Review & run command' }).click();

  // While it runs, every button that would start a device operation is off.
  assert.equal(await s.text('commandResult'), 'Connecting and running command…');
  for (const id of ['runCommand', 'corvantile', 'upload', 'relay', 'scanDevices']) {
    assert.equal(await s.page.locator(`#${id}`).isDisabled(), true, id);
  }
  assert.equal(await s.page.locator('#commandOutput').isVisible(), false);
  // Focus left the button that turned itself off for the line that tells what happens.
  assert.equal(await s.page.evaluate(() => document.activeElement.id), 'commandResult');
  // While the bridge may wait for the TV's prompt, the page says what to tick, with the time.
  assert.equal(await s.page.locator('#shellApproval').isVisible(), true);
  assert.match(await s.text('shellCountdown'), /^The Bridge waits about [1-8] more seconds for an answer on the TV\.$/);
  // Another tab may still start an install between two polls: the busy bridge refuses it
  // beside the button, and the refusal is still there 3 seconds later.
  await s.page.setInputFiles('#apk', { name: 'a.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.from('PK\x03\x04rest') });
  await setTarget(s, TARGET, '');
  await s.page.locator('#upload').evaluate((button) => { button.disabled = false; button.click(); });
  const BUSY = 'The Bridge is busy with another install or command. Wait until it has finished, then try again.';
  await waitFor(async () => (await s.text('uploadMessage')) === BUSY, 'the busy refusal');
  await s.page.waitForTimeout(3000);
  assert.equal(await s.text('uploadMessage'), BUSY, 'still there at 3 s');
  await setTarget(s, ` ${TARGET} `, '');

  await waitFor(async () => (await s.text('commandResult')) !== 'Connecting and running command…', 'the reply', 30000);
  assert.equal(await s.text('commandResult'), 'Command completed.');
  assert.equal(await s.text('commandOutput'), 'hi <b>&</b> <img src=x>\n');
  assert.equal(await markupElements(s, '#commandOutput'), 0);
  assert.equal(await s.page.locator('#runCommand').isDisabled(), false);
  assert.equal(await s.page.locator('#corvantile').isDisabled(), false);
  const [sent] = s.posts('/api/adb/shell');
  assert.equal(sent.body, JSON.stringify({ host: ` ${TARGET} `, port: '', command: 'echo hi' }));
  assert.deepEqual(s.adbCalls().filter((call) => call.includes('shell')), [['-s', `${TARGET}:5555`, 'shell', 'echo hi']]);
  assert.equal(await s.page.locator('#shellApproval').isVisible(), false);
  await waitFor(async () => (await s.page.evaluate(async () => (await fetch('/api/status')).json())).message
    === 'ADB shell command completed.', 'the status record');
  await s.shootAll('shell-output', '#commandResult');

  // A command that fails on the device: in plain words, with whatever it printed; the
  // bridge's words under Details.
  await s.page.locator('#advanced > summary').scrollIntoViewIfNeeded();
  await s.page.fill('#command', 'false');
  await s.page.getByRole('button', { name: 'Review & run command' }).click();
  await waitFor(async () => (await s.text('commandResult')).startsWith('The command ended'), 'the failure', 30000);
  assert.equal(await s.text('commandResult'), 'The command ended with an error. What it printed is below.');
  assert.equal(await s.text('commandDetailsText'), 'ADB shell failed: exit status 1');
  assert.equal(await s.text('commandOutput'), 'partial <i>line</i>\n');
  assert.equal(await markupElements(s, '#commandOutput'), 0);

  // A request the bridge refuses: at the port's field, and no output block.
  await s.page.fill('#port', 'abc');
  await s.page.getByRole('button', { name: 'Review & run command' }).click();
  await waitFor(async () => (await s.text('portError')) === 'Enter a port number from 1 to 65535. Fire TVs use 5555.',
    'the refusal');
  assert.equal(await s.page.locator('#port').getAttribute('aria-invalid'), 'true');
  assert.equal(await s.page.locator('#commandOutput').isVisible(), false);
  assert.equal(s.posts('/api/adb/shell').length, 3);
});
