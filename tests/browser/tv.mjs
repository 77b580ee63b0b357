// The emulated Fire TV (tests/fakes/adb_emulator.py) for the browser tests: it listens on a
// private address held by the session namespace's loopback link, so nothing leaves the
// namespace. And the APKs the build makes for the tests (tests/apk/fixtures).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, repoRoot, Session } from './harness.mjs';

export const TV = '10.77.6.2';
const emulator = path.join(repoRoot, 'tests', 'fakes', 'adb_emulator.py');
const python = '/usr/bin/python3';

// Starts the emulated TV in the session's namespace; its prompt is answered only when the
// test sends SIGUSR1 (Allow), unless options say otherwise. Returns the child and a reader
// of its event log. By default the TV's address sits on the loopback link, which makes its
// whole /24 answer; `lan` puts it on the session's test LAN instead (Session.open's `lan`
// with its own address in the TV's /24), where a scan finds the TV and nothing else.
export async function startTv(s, options = ['--prompt', 'signal'], { lan = false } = {}) {
  assert.ok(fs.existsSync(python), `${python} is needed for the emulated Fire TV`);
  assert.ok(fs.existsSync(emulator), `${emulator} is missing`);
  const ipProgram = ['/usr/sbin/ip', '/sbin/ip'].find((p) => fs.existsSync(p));
  const device = lan ? 'kvb' : 'lo';
  if (!execFileSync(ipProgram, ['-n', s.ns.name, 'addr', 'show', 'dev', device]).toString().includes(TV)) {
    execFileSync(ipProgram, ['-n', s.ns.name, 'addr', 'add', `${TV}/24`, 'dev', device]);
  }
  const log = path.join(s.box.root, 'tv-events.jsonl');
  fs.rmSync(log, { force: true });
  const child = s.startHelper(python, [emulator, '--host', lan ? TV : '0.0.0.0', '--port', '5555', ...options,
    '--adb-keys', path.join(s.box.root, 'tv-adb_keys'), '--event-log', log]);
  assert.equal(await Session.firstLine(child, 'the emulated Fire TV'), 'listening 5555');
  const events = (name) => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line)).filter((e) => e.event === name);
  return { child, events };
}

// A file the build made from tests/apk/fixtures.
export const testApk = (name) => fs.readFileSync(path.join(buildDir, 'test-apks', name));
