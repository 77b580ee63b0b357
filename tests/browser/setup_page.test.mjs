// The setup page in a real Chromium against the real bridge: what the page shows and what
// it sends (or, just as often, must not send).

import assert from 'node:assert/strict';
import { bridgeTest, pageURL, waitFor } from './harness.mjs';

const PORT_SENTENCE = 'Enter a port number from 1 to 65535. Fire TVs use 5555.';
const COMMAND_ERROR = 'Enter one shell command, up to 1024 characters, on one line.';
const HOST_MISSING = 'Choose your TV first: step 2, “Find your Fire TV”.';
const PRESET = 'pm grant com.corvantile.tvlauncher android.permission.WRITE_SECURE_SETTINGS';
// The bridge's scan answer in a namespace with loopback alone, in the page's words.
const NO_NETWORK = 'This computer is not connected to a home network.';

const CODE_FROM_LINK = 'Filled in from a link: check the code before you install.';
const COMMAND_FROM_LINK = 'Filled in from a link: check it before you run it.';
const shellButtons = ['runCommand', 'corvantile'];

// The field's accessible description, from the visible elements it names: what a screen
// reader says after the field's name.
async function description(s, id) {
  return s.page.locator(`#${id}`).evaluate((field) => (field.getAttribute('aria-describedby') || '')
    .split(/\s+/).filter(Boolean).map((ref) => document.getElementById(ref))
    .filter((note) => note && note.checkVisibility()).map((note) => note.textContent.trim()).join(' '));
}

// Whether that description carries the link's note.
async function saysFromLink(s, id) {
  const said = await description(s, id);
  return said.includes(CODE_FROM_LINK) || said.includes(COMMAND_FROM_LINK);
}

// Whether the field is drawn otherwise than one the person typed into (its border).
async function looksMarked(s, id) {
  return s.page.locator(`#${id}`).evaluate((field) => {
    const own = getComputedStyle(field);
    const typed = getComputedStyle(document.getElementById('host'));
    return own.borderTopStyle !== typed.borderTopStyle || own.borderTopColor !== typed.borderTopColor;
  });
}
const deviceButtons = ['upload', 'relay', ...shellButtons];

async function disabled(s, id) {
  return s.page.locator(`#${id}`).isDisabled();
}

function confirmText(target, command) {
  return `Run this command on ${target}?\n\n${command}\n\nADB commands can change or erase data.`;
}

// The chosen TV's address, as the Find step leaves it, and the Advanced section open.
async function setTarget(s, host, port = '5555') {
  await s.page.evaluate(([h, p]) => {
    document.getElementById('host').value = h;
    document.getElementById('port').value = p;
  }, [host, port]);
}

async function openAdvanced(s) {
  if (!(await s.page.locator('#advanced').evaluate((d) => d.open))) await s.page.locator('#advanced > summary').click();
}

// Only a bridge told to use Platform Tools alone still needs them; otherwise it speaks ADB itself.
bridgeTest('without adb the page shows the setup card, disables device actions and stops polling',
  { adb: 'missing', env: { KESTROVA_ADB: 'platform-tools' } }, async (s) => {
    await s.goto();
    const card = s.page.getByTestId('adb-setup-required');
    await card.waitFor({ state: 'visible' });
    for (const id of deviceButtons) await waitFor(() => disabled(s, id), `${id} disabled`);
    assert.equal(await disabled(s, 'scanDevices'), false);

    // Google's page opens apart from this one and cannot reach back into it.
    const link = card.getByRole('link', { name: 'Download Android Platform Tools from Google' });
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.deepEqual((await link.getAttribute('rel')).split(/\s+/).sort(), ['noopener', 'noreferrer']);
    assert.equal(await card.locator('ol > li').count(), 4);

    const since = Date.now();
    // Scanning needs no adb: the Find step looks by itself, and its outcome shows there, as
    // nothing polls. No status card claims anything.
    await s.page.getByRole('button', { name: 'My TV is ready' }).click();
    await waitFor(async () => (await s.text('scanMessage')) === NO_NETWORK, 'the scan outcome');
    await s.page.waitForTimeout(2200);
    assert.deepEqual(s.requests.filter((r) => r.path === '/api/status' && r.at >= since), [],
      'no status poll while adb is missing');
    assert.equal(await s.page.locator('#status').isVisible(), false);
    await s.shootAll('setup-required');
  });

bridgeTest('with adb the page hides the setup card and follows the status record', { adb: 'stub' }, async (s) => {
  await s.goto();
  await waitFor(() => s.requests.filter((r) => r.path === '/api/status').length >= 2, 'two status polls');
  assert.equal(await s.page.getByTestId('adb-setup-required').isVisible(), false);
  for (const id of deviceButtons) assert.equal(await disabled(s, id), false, `${id} enabled`);
  // Nothing has run: no status card, and the first visit starts with preparing the TV.
  assert.equal(await s.page.locator('#status').isVisible(), false);
  assert.equal(await s.page.locator('#stepPrepare').isVisible(), true);
  // The page's icon comes from the bridge, as an SVG.
  const icon = await s.page.evaluate(async () => {
    const link = document.querySelector('link[rel="icon"]');
    const reply = await fetch(link.href);
    return { href: link.getAttribute('href'), type: reply.headers.get('content-type'), svg: (await reply.text()).startsWith('<svg') };
  });
  assert.deepEqual(icon, { href: '/favicon.svg', type: 'image/svg+xml', svg: true });
});

bridgeTest('the tabs swap the two panels and keep what was entered in each', { adb: 'stub' }, async (s) => {
  await s.rememberTv('192.168.1.50');
  // The chosen one is pressed and marked, not only coloured.
  const visible = async () => ({
    upload: await s.page.locator('#uploadPanel').isVisible(),
    code: await s.page.locator('#codePanel').isVisible(),
    uploadTab: await s.page.locator('#uploadTab').getAttribute('aria-pressed'),
    codeTab: await s.page.locator('#codeTab').getAttribute('aria-pressed'),
    marked: await s.page.locator('.choice-item[aria-pressed="true"] .choice-mark').evaluate((m) => getComputedStyle(m, '::after').content),
  });
  assert.deepEqual(await visible(), { upload: true, code: false, uploadTab: 'true', codeTab: 'false', marked: '""' });
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.from('PK\x03\x04') });

  await s.page.getByRole('button', { name: 'Kestrova code' }).click();
  assert.deepEqual(await visible(), { upload: false, code: true, uploadTab: 'false', codeTab: 'true', marked: '""' });
  await s.page.fill('#code', '424242');

  await s.page.getByRole('button', { name: 'File on this computer' }).click();
  assert.deepEqual(await visible(), { upload: true, code: false, uploadTab: 'true', codeTab: 'false', marked: '""' });
  assert.equal(await s.page.locator('#apk').evaluate((input) => input.files[0]?.name), 'game.apk');
  await s.page.getByRole('button', { name: 'Kestrova code' }).click();
  assert.equal(await s.page.inputValue('#code'), '424242');
  assert.deepEqual(s.posts(), [], 'switching tabs sends nothing');
});

bridgeTest('a code in the address selects the relay tab only when it is six ASCII digits', { adb: 'stub' },
  async (s) => {
    const cases = [
      { query: '?code=123456', code: '123456', relayTab: true },
      { query: '?code=12345', code: '', relayTab: false },
      { query: '?code=12a456', code: '', relayTab: false },
      { query: '?code=1234567', code: '', relayTab: false },
      { query: '?code=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96', code: '', relayTab: false }, // full-width digits
      { query: '?code=%3Cb%3E1%3C%2Fb%3E', code: '', relayTab: false },
    ];
    await s.rememberTv('192.168.1.50');
    for (const c of cases) {
      await s.goto(c.query);
      const got = { code: await s.page.inputValue('#code'), relayTab: await s.page.locator('#codePanel').isVisible() };
      assert.deepEqual(got, { code: c.code, relayTab: c.relayTab }, c.query);
      assert.equal(await s.page.locator('#uploadPanel').isVisible(), !c.relayTab, c.query);
      // Only a code that was taken is marked as the link's.
      assert.equal(await saysFromLink(s, 'code'), c.relayTab, c.query);
      if (c.relayTab) assert.ok((await description(s, 'code')).endsWith(CODE_FROM_LINK), c.query);
    }
    assert.deepEqual(s.posts(), [], 'a code in the address starts nothing');
  });

bridgeTest('a command in the fragment fills the box and leaves the address bar without reloading',
  { adb: 'stub' }, async (s) => {
    let loads = 0;
    s.page.on('load', () => loads++);
    await s.goto();
    const entries = await s.page.evaluate(() => history.length);
    await s.goto('?code=123456#command=pm%20list%20packages');
    assert.equal(await s.page.inputValue('#command'), 'pm list packages');
    // Filled in where it can be seen: the Advanced section opens for it.
    assert.equal(await s.page.locator('#command').isVisible(), true);
    assert.equal(s.page.url(), `${pageURL}?code=123456`);
    assert.equal(await s.page.evaluate(() => history.length), entries + 1, 'one entry: the visit itself');
    assert.equal(loads, 2, 'no reload');

    const exact = 'x'.repeat(1024);
    await s.goto(`#command=${exact}`);
    assert.equal(await s.page.inputValue('#command'), exact);
    assert.equal(s.page.url(), pageURL);

    const ignored = [
      `#command=${'x'.repeat(1025)}`,
      '#command=ls%0Areboot',
      '#command=ls%0D',
      '#command=ls%00',
      '#command=',
      '#other=ls',
    ];
    // A query of its own per case, so each visit loads the page anew rather than only
    // moving to another fragment of the same document.
    for (const [i, fragment] of ignored.entries()) {
      await s.goto(`?case=${i}${fragment}`);
      assert.equal(await s.page.inputValue('#command'), '', fragment);
      assert.equal(s.page.url(), `${pageURL}?case=${i}${fragment}`, `${fragment} stays in the address bar`);
    }
    await s.page.waitForTimeout(300);
    assert.deepEqual(s.posts(), [], 'a command in the address never runs by itself');
    assert.deepEqual(s.dialogs, [], 'nor asks to run');
  });

bridgeTest('the shell command is checked and confirmed before anything is sent', { adb: 'stub' }, async (s) => {
  await s.goto();
  await openAdvanced(s);
  const run = s.page.getByRole('button', { name: 'Review & run command' });
  // A bad command is refused at its box; a missing TV in the line under the buttons.
  const refused = [
    { host: '192.168.1.50', command: '   ', at: 'commandError', text: COMMAND_ERROR },
    { host: '192.168.1.50', command: 'ls\nreboot', at: 'commandError', text: COMMAND_ERROR },
    { host: '192.168.1.50', command: 'x'.repeat(1025), at: 'commandError', text: COMMAND_ERROR },
    { host: '  ', command: 'ls', at: 'commandResult', text: HOST_MISSING },
  ];
  for (const c of refused) {
    await setTarget(s, c.host);
    // The box itself stops at 1024 characters; a script-set value shows the check behind it.
    await s.page.locator('#command').evaluate((box, value) => { box.value = value; }, c.command);
    await run.click();
    assert.equal(await s.text(c.at), c.text, JSON.stringify(c));
    if (c.at === 'commandError') {
      assert.equal(await s.page.locator('#command').getAttribute('aria-invalid'), 'true');
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'command');
    }
  }
  assert.deepEqual(s.dialogs, [], 'no alert box');

  const declined = [
    { host: ' 192.168.1.50 ', port: '', command: '  pm list packages ', target: '192.168.1.50:5555' },
    { host: '10.0.0.7', port: ' 5556 ', command: '<b>echo</b> &amp;', target: '10.0.0.7:5556' },
  ];
  for (const c of declined) {
    s.dialogs.length = 0;
    await setTarget(s, c.host, c.port);
    await s.page.fill('#command', c.command);
    await run.click();
    await waitFor(() => s.dialogs.length === 1, 'the confirmation');
    assert.deepEqual(s.dialogs, [{ type: 'confirm', message: confirmText(c.target, c.command.trim()) }]);
  }
  await s.page.waitForTimeout(300);
  assert.deepEqual(s.posts('/api/adb/shell'), [], 'nothing is sent without a confirmation');
  assert.equal(await s.page.locator('#commandOutput').isVisible(), false);
  for (const id of shellButtons) assert.equal(await disabled(s, id), false);
});

bridgeTest('the Corvantile preset replaces the command and still asks first', { adb: 'stub' }, async (s) => {
  await s.goto();
  await openAdvanced(s);
  await setTarget(s, '192.168.1.50');
  await s.page.fill('#command', 'reboot');
  await s.page.getByRole('button', { name: 'Review Corvantile Home command' }).click();
  await waitFor(() => s.dialogs.length === 1, 'the confirmation');
  assert.deepEqual(s.dialogs, [{ type: 'confirm', message: confirmText('192.168.1.50:5555', PRESET) }]);
  assert.equal(await s.page.inputValue('#command'), PRESET);
  await s.page.waitForTimeout(300);
  assert.deepEqual(s.posts('/api/adb/shell'), []);
});

bridgeTest('the scan reads the port as the browser reads numbers and refuses what is not a port',
  { adb: 'stub' }, async (s) => {
    await s.goto();
    await openAdvanced(s);
    await s.page.fill('#port', 'abc');
    // The Find step looks at once, with the port as it is: refused, at the port's field.
    await s.page.getByRole('button', { name: 'My TV is ready' }).click();
    assert.equal(await s.text('portError'), PORT_SENTENCE);
    const scan = s.page.getByRole('button', { name: 'Look again' });
    for (const port of ['0', '65536', '-1', '1.5', 'abc', '55 55', 'Infinity']) {
      await s.page.locator('#portError').evaluate((p) => { p.textContent = ''; });
      await s.page.fill('#port', port);
      await scan.click();
      assert.equal(await s.text('portError'), PORT_SENTENCE, port);
      assert.equal(await s.page.locator('#port').getAttribute('aria-invalid'), 'true', port);
    }
    assert.deepEqual(s.posts(), [], 'a refused port sends no scan');

    const accepted = [
      { host: '', port: '', sent: { host: '', port: 5555 } },
      { host: '  ', port: ' 0x15B3 ', sent: { host: '', port: 5555 } },
      { host: '', port: '5.555e3', sent: { host: '', port: 5555 } },
      { host: '', port: '65535', sent: { host: '', port: 65535 } },
    ];
    for (const c of accepted) {
      const before = s.posts('/api/adb/scan').length;
      await s.page.fill('#host', c.host);
      await s.page.fill('#port', c.port);
      await scan.click();
      await waitFor(async () => !(await disabled(s, 'scanDevices')), 'the scan to end');
      const sent = s.posts('/api/adb/scan');
      assert.equal(sent.length, before + 1);
      const request = sent.at(-1);
      assert.deepEqual(JSON.parse(request.body), c.sent);
      assert.equal(request.headers['content-type'], 'application/json');
      assert.equal(request.headers['x-csrf-token'], await s.page.locator('meta[name="csrf-token"]').getAttribute('content'));
      // This namespace has no network but loopback, so every scan ends at once.
      assert.equal(await s.text('scanMessage'), NO_NETWORK);
    }
  });

bridgeTest('a code or command from a link is marked as such until the person edits it', { adb: 'stub' },
  async (s) => {
    await s.rememberTv('192.168.1.50');
    await s.goto('?code=123456#command=pm%20list%20packages');
    for (const [id, text] of [['code', CODE_FROM_LINK], ['command', COMMAND_FROM_LINK]]) {
      assert.ok((await description(s, id)).includes(text), id);
      assert.equal(await looksMarked(s, id), true, `${id} looks like the link's`);
    }
    // Both notes showing, at both sizes and in both themes; neither scrolls the page sideways.
    await s.shootAll('filled-from-link');

    // The person's own edit takes the mark off that field alone, even one that leaves the
    // value as it was; the field's own hint stays.
    await s.page.locator('#code').press('End');
    await s.page.locator('#code').press('Backspace');
    await s.page.locator('#code').pressSequentially('6');
    assert.equal(await s.page.inputValue('#code'), '123456');
    assert.equal(await saysFromLink(s, 'code'), false);
    assert.deepEqual((await s.page.locator('#code').getAttribute('aria-describedby')).split(' '), ['codeHint', 'codeError']);
    assert.equal(await looksMarked(s, 'code'), false);
    assert.equal(await s.page.getByTestId('relay-code-from-link').isVisible(), false);
    assert.equal(await saysFromLink(s, 'command'), true, 'the other field keeps its mark');
    await s.page.locator('#command').pressSequentially(' -3');
    assert.equal(await saysFromLink(s, 'command'), false);
    assert.equal(await looksMarked(s, 'command'), false);

    // The Corvantile preset is the page's own command, not the link's.
    await s.goto('?case=preset#command=reboot');
    assert.equal(await saysFromLink(s, 'command'), true);
    await s.page.getByRole('button', { name: 'Review Corvantile Home command' }).click();
    await waitFor(() => s.dialogs.length === 1, 'the confirmation');
    assert.equal(await s.page.inputValue('#command'), PRESET);
    assert.equal(await saysFromLink(s, 'command'), false);
    assert.equal(await looksMarked(s, 'command'), false);

    // A typed code and command never carry the mark.
    await s.goto('?case=typed');
    await openAdvanced(s);
    await s.page.fill('#command', 'pm list packages');
    await s.page.getByRole('button', { name: 'Kestrova code' }).click();
    await s.page.fill('#code', '123456');
    assert.equal(await saysFromLink(s, 'code'), false);
    assert.equal(await saysFromLink(s, 'command'), false);
    assert.deepEqual(s.posts(), [], 'nothing was sent');
  });
