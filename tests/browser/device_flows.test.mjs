// The page driving whole operations through the real bridge: a scan over a test LAN, an
// uploaded and a relay-code install followed to their end, and shell commands, with a
// scripted adb and a scripted HTTPS relay standing in for the Fire TV and the relay.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { bridgeTest, testProgram, waitFor } from './harness.mjs';

// Without their helper programs these tests prove nothing: the file fails, it never skips.
const missing = ['fake_adb', 'fake_relay'].filter((name) => !testProgram(name));
if (missing.length) throw new Error(`the test helper programs ${missing.join(', ')} are not built`);

const GREEN = 'rgb(53, 208, 127)';
const ORANGE = 'rgb(255, 98, 0)';
const TARGET = '10.77.0.5';

// Records every state and message the status card shows, so that short-lived stages and
// texts that the next poll replaces are not missed.
async function recordStatus(s) {
  await s.page.evaluate(() => {
    window.seen = [];
    const note = () => {
      const shown = `${document.getElementById('state').textContent} | ${document.getElementById('message').textContent}`;
      if (window.seen.at(-1) !== shown) window.seen.push(shown);
    };
    new MutationObserver(note).observe(document.getElementById('status'),
      { subtree: true, childList: true, characterData: true });
  });
  return async () => s.page.evaluate(() => window.seen);
}

async function leftBorder(s) {
  return s.page.locator('#status').evaluate((card) => getComputedStyle(card).borderLeftColor);
}

async function markupElements(s, selector) {
  return s.page.locator(`${selector} *`).count();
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
  await s.page.fill('#host', ' 10.77.5.9 ');
  await s.page.fill('#port', '');
  await s.page.getByRole('button', { name: 'Scan for ADB connections' }).click();
  assert.equal(await s.page.locator('#scanDevices').isDisabled(), true, 'one scan at a time');
  assert.equal(await s.text('scanMessage'), 'Scanning nearby private network addresses… this can take up to 12 seconds.');
  await waitFor(async () => (await s.page.locator('#scanResults .found').count()) > 0, 'the scan rows', 20000);

  const rows = await s.page.locator('#scanResults .found span').allTextContents();
  assert.deepEqual(rows, ['10.77.5.10', '10.77.5.100', '10.77.5.2'].map(
    (host) => `${host}:5555 — ADB port reachable (not yet authorised)`));
  assert.equal(await s.text('scanMessage'), 'Found reachable TCP endpoint(s). Discovery only checked the selected '
    + 'port; it did not connect to ADB or run shell commands.');
  assert.equal(await s.page.locator('#scanDevices').isDisabled(), false);
  assert.deepEqual(JSON.parse(s.posts('/api/adb/scan')[0].body), { host: '10.77.5.9', port: 5555 });

  await s.page.locator('#scanResults .found').nth(1).getByRole('button', { name: 'Use this address' }).click();
  assert.equal(await s.page.inputValue('#host'), '10.77.5.100');
  assert.equal(await s.page.inputValue('#port'), '5555');
  assert.equal(await s.text('scanMessage'), 'Selected 10.77.5.100:5555. Connect with an install or confirmed shell '
    + 'command, then approve any prompt on your Fire TV.');

  // The scan's outcome also reaches the status card through the poll, but a scan installs
  // nothing: the card is not painted green.
  await waitFor(async () => (await s.text('state')) === 'Scan finished', 'the scan outcome on the status card');
  assert.equal(await s.page.locator('#status').getAttribute('class'), 'card status success scan');
  assert.notEqual(await leftBorder(s), GREEN);
  assert.equal(await s.page.locator('#nextStep').isVisible(), false);
  await s.screenshot('scan-results.png');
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
  await s.goto();
  const seen = await recordStatus(s);
  await s.page.fill('#host', ` ${TARGET} `);
  await s.page.fill('#port', '');

  await s.page.getByRole('button', { name: 'Connect & install APK' }).click();
  await waitFor(() => s.dialogs.length === 1, 'the alert');
  assert.deepEqual(s.dialogs, [{ type: 'alert', message: 'Choose an APK first.' }]);
  assert.deepEqual(s.posts(), []);

  const apk = Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(4096, 7)]);
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive', buffer: apk });
  await s.page.getByRole('button', { name: 'Connect & install APK' }).click();
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install to end', 30000);
  assert.equal(await s.text('message'), 'APK installed successfully.');
  assert.equal(await leftBorder(s), GREEN);
  await s.screenshot('install-success.png');

  const stages = (await seen()).map((shown) => shown.split(' | ')[0]);
  const order = ['Waiting for you on the TV', 'Installing', 'Installed'].map((stage) => stages.indexOf(stage));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `stages in order: ${stages}`);
  assert.ok((await seen()).includes('Waiting for you on the TV | Approve the prompt on your Fire TV: tick “Always allow from this computer”, then choose Allow.'));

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
  await s.goto('?code=123456');
  const seen = await recordStatus(s);
  await s.page.fill('#host', TARGET);
  await s.page.getByRole('button', { name: 'Download, connect & install' }).click();
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the relay install to end', 30000);
  assert.equal(await s.text('message'), 'APK installed successfully.');
  assert.ok((await seen()).includes('Downloading | Downloading APK from the Kestrova relay…'));
  // The browser does not hand out a Blob body; the bridge's strict reading of it, and the
  // target it went on to connect to, show what was sent.
  const [sent] = s.posts('/api/install/code');
  assert.equal(sent.headers['content-type'], 'application/json');
  assert.ok(s.adbCalls().some((call) => call.join(' ') === `connect ${TARGET}:5555`), JSON.stringify(s.adbCalls()));

  // A code the page passes on untouched; the bridge refuses it and the button's own
  // message says why, while the card keeps the bridge's record.
  await s.page.fill('#code', '12345');
  await s.page.getByRole('button', { name: 'Download, connect & install' }).click();
  await waitFor(async () => (await s.text('relayMessage')) === 'relay code must contain exactly six digits',
    'the refusal');
  assert.equal(await s.text('message'), 'APK installed successfully.');

  // The relay's own words, markup and all, are shown as they are.
  await s.page.fill('#code', '654321');
  await s.page.getByRole('button', { name: 'Download, connect & install' }).click();
  const relayError = 'Relay download failed: relay returned HTTP 404: <b>gone</b> & <img src=x>';
  await waitFor(async () => (await s.text('message')) === relayError, 'the relay error', 30000);
  assert.equal(await s.text('state'), 'Needs your attention');
  assert.equal(await markupElements(s, '#message'), 0, 'the message is text only');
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
  await s.page.fill('#host', ` ${TARGET} `);
  await s.page.fill('#port', '');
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
  // Another tab may still start an install between two polls: the busy bridge refuses it
  // beside the button, and the refusal is still there 3 seconds later.
  await s.page.setInputFiles('#apk', { name: 'a.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.from('PK\x03\x04rest') });
  await s.page.fill('#host', TARGET);
  await s.page.locator('#upload').evaluate((button) => { button.disabled = false; button.click(); });
  await waitFor(async () => (await s.text('uploadMessage')) === 'another install is already running', 'the busy refusal');
  await s.page.waitForTimeout(3000);
  assert.equal(await s.text('uploadMessage'), 'another install is already running', 'still there at 3 s');
  await s.page.fill('#host', ` ${TARGET} `);

  await waitFor(async () => (await s.text('commandResult')) !== 'Connecting and running command…', 'the reply', 30000);
  assert.equal(await s.text('commandResult'), 'Command completed.');
  assert.equal(await s.text('commandOutput'), 'hi <b>&</b> <img src=x>\n');
  assert.equal(await markupElements(s, '#commandOutput'), 0);
  assert.equal(await s.page.locator('#runCommand').isDisabled(), false);
  assert.equal(await s.page.locator('#corvantile').isDisabled(), false);
  const [sent] = s.posts('/api/adb/shell');
  assert.equal(sent.body, JSON.stringify({ host: ` ${TARGET} `, port: '', command: 'echo hi' }));
  assert.deepEqual(s.adbCalls().filter((call) => call.includes('shell')), [['-s', `${TARGET}:5555`, 'shell', 'echo hi']]);
  await waitFor(async () => (await s.text('message')) === 'ADB shell command completed.', 'the status card');
  await s.screenshot('shell-output.png');

  // A command that fails on the device: its error, with whatever it printed.
  await s.page.fill('#command', 'false');
  await s.page.getByRole('button', { name: 'Review & run command' }).click();
  await waitFor(async () => (await s.text('commandResult')).startsWith('Command failed'), 'the failure', 30000);
  assert.equal(await s.text('commandResult'), 'Command failed: ADB shell failed: exit status 1');
  assert.equal(await s.text('commandOutput'), 'partial <i>line</i>\n');
  assert.equal(await markupElements(s, '#commandOutput'), 0);

  // A request the bridge refuses: its error, and no output block.
  await s.page.fill('#port', 'abc');
  await s.page.getByRole('button', { name: 'Review & run command' }).click();
  await waitFor(async () => (await s.text('commandResult')) === 'Command failed: port must be between 1 and 65535',
    'the refusal');
  assert.equal(await s.page.locator('#commandOutput').isVisible(), false);
  assert.equal(s.posts('/api/adb/shell').length, 3);
});
