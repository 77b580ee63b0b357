// The page on a PC with no adb at all: the bridge serves through its built-in ADB
// connection, and an upload goes through the emulated Fire TV's approval prompt to an installed app.
// The TV (tests/support/adb_emulator.py) listens on a private address held by the
// namespace's loopback link, so nothing leaves the test's namespace.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { bridgeTest, repoRoot, Session, waitFor } from './harness.mjs';

const TV = '10.77.6.2';
const emulator = path.join(repoRoot, 'tests', 'support', 'adb_emulator.py');
const python = '/usr/bin/python3';

// Starts the emulated TV in the session's namespace; its prompt is answered only when the
// test sends SIGUSR1 (Allow). Returns the child and a reader of its event log.
async function startTv(s) {
  assert.ok(fs.existsSync(python), `${python} is needed for the emulated Fire TV`);
  assert.ok(fs.existsSync(emulator), `${emulator} is missing`);
  const ipProgram = ['/usr/sbin/ip', '/sbin/ip'].find((p) => fs.existsSync(p));
  execFileSync(ipProgram, ['-n', s.ns.name, 'addr', 'add', `${TV}/24`, 'dev', 'lo']);
  const log = path.join(s.box.root, 'tv-events.jsonl');
  const child = s.startHelper(python, [emulator, '--host', '0.0.0.0', '--port', '5555', '--prompt', 'signal',
    '--adb-keys', path.join(s.box.root, 'tv-adb_keys'), '--event-log', log]);
  assert.equal(await Session.firstLine(child, 'the emulated Fire TV'), 'listening 5555');
  const events = (name) => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line)).filter((e) => e.event === name);
  return { child, events };
}

bridgeTest('with no adb anywhere the page installs through the built-in ADB connection', {}, async (s) => {
  const tv = await startTv(s);
  assert.doesNotMatch(s.bridge.log(), /SETUP REQUIRED/);
  assert.match(s.bridge.log(), /The bridge uses its built-in ADB connection\./);
  await s.goto();
  assert.deepEqual(await s.page.evaluate(async () => (await fetch('/health')).json()),
    { adbAvailable: true, adbEngine: 'built-in', ok: true });
  assert.equal(await s.page.locator('#adbSetup').isHidden(), true, 'no setup card');
  assert.equal(await s.page.getByRole('button', { name: 'Connect & install APK' }).isDisabled(), false);

  await s.page.fill('#host', TV);
  await s.page.fill('#port', '');
  const apk = Buffer.concat([Buffer.from('PK\x03\x04'), Buffer.alloc(600 * 1024, 0x5a)]);
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive', buffer: apk });
  await s.page.getByRole('button', { name: 'Connect & install APK' }).click();

  // The prompt is on the TV and stays there: the card asks the user to approve it.
  await waitFor(() => tv.events('prompt shown').length === 1, 'the TV to show its prompt', 20000);
  await waitFor(async () => (await s.text('state')) === 'Waiting for you on the TV', 'the card to ask for approval', 20000);
  assert.equal(await s.text('message'), 'Approve the ADB debugging prompt on your Fire TV.');
  assert.deepEqual(tv.events('install received'), []);

  tv.child.kill('SIGUSR1');
  await waitFor(async () => (await s.text('state')) === 'Installed', 'the install to end', 60000);
  assert.equal(await s.text('message'), 'APK installed successfully.');
  await s.screenshot('builtin-adb-install-success.png');

  const received = tv.events('install received');
  assert.equal(received.length, 1);
  assert.equal(received[0].size, apk.length);
  assert.equal(received[0].sha256, createHash('sha256').update(apk).digest('hex'));
  await waitFor(() => s.box.workspaces().length === 0, 'the workspace to be removed');
});
