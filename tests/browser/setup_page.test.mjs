// The setup page in a real Chromium against the real bridge: what the page shows and what
// it sends (or, just as often, must not send).

import assert from 'node:assert/strict';
import { bridgeTest, pageURL, waitFor } from './harness.mjs';

const SETUP_SENTENCE = 'Download and extract Android Platform Tools in Downloads, then restart the Bridge.';
const PORT_SENTENCE = 'Enter a valid ADB port (1–65535).';
const COMMAND_ALERT = 'Enter one shell command, up to 1024 characters.';
const HOST_ALERT = 'Enter the Fire TV IPv4 address above.';
const PRESET = 'pm grant com.corvantile.tvlauncher android.permission.WRITE_SECURE_SETTINGS';
const NO_NETWORK = 'No private IPv4 /24 network was found. Connect to a private Wi-Fi or Ethernet network and '
  + 'try again, or provide a private IPv4 host as a scan hint.';

const CODE_FROM_LINK = 'Filled in from a link: check the code before you install.';
const COMMAND_FROM_LINK = 'Filled in from a link: check it before you run it.';
const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

const shellButtons = ['runCommand', 'corvantile'];

// The field's accessible description, from the visible elements it names: what a screen
// reader says after the field's name.
async function description(s, id) {
  return s.page.locator(`#${id}`).evaluate((field) => (field.getAttribute('aria-describedby') || '')
    .split(/\s+/).filter(Boolean).map((ref) => document.getElementById(ref))
    .filter((note) => note && note.checkVisibility()).map((note) => note.textContent.trim()).join(' '));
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

// Only a bridge told to use Platform Tools alone still needs them; otherwise it speaks ADB itself.
bridgeTest('without adb the page shows the setup card, disables device actions and stops polling',
  { adb: 'missing', env: { KESTROVA_ADB: 'platform-tools' } }, async (s) => {
    await s.goto();
    const card = s.page.getByTestId('adb-setup-required');
    await card.waitFor({ state: 'visible' });
    await waitFor(async () => (await s.text('state')) === 'SETUP REQUIRED', 'the setup state');
    assert.equal(await s.page.getByTestId('status-message').textContent(), SETUP_SENTENCE);
    for (const id of deviceButtons) assert.equal(await disabled(s, id), true, `${id} disabled`);
    assert.equal(await disabled(s, 'scanDevices'), false);

    // Google's page opens apart from this one and cannot reach back into it.
    const link = card.getByRole('link', { name: 'Download Android Platform Tools from Google' });
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.deepEqual((await link.getAttribute('rel')).split(/\s+/).sort(), ['noopener', 'noreferrer']);
    assert.equal(await card.locator('ol > li').count(), 4);

    const since = Date.now();
    // Scanning needs no adb; its outcome shows under the button only, as nothing polls.
    await s.page.getByRole('button', { name: 'Scan for ADB connections' }).click();
    await waitFor(async () => (await s.text('scanMessage')) === NO_NETWORK, 'the scan outcome');
    await s.page.waitForTimeout(2200);
    assert.deepEqual(s.requests.filter((r) => r.path === '/api/status' && r.at >= since), [],
      'no status poll while adb is missing');
    assert.equal(await s.text('state'), 'SETUP REQUIRED');
    assert.equal(await s.text('message'), SETUP_SENTENCE);
    await s.screenshot('setup-required.png');
  });

bridgeTest('with adb the page hides the setup card and follows the status record', { adb: 'stub' }, async (s) => {
  await s.goto();
  assert.equal(await s.text('state'), 'Ready');
  assert.equal(await s.text('message'), 'Ready to connect.');
  await waitFor(() => s.requests.filter((r) => r.path === '/api/status').length >= 2, 'two status polls');
  assert.equal(await s.page.getByTestId('adb-setup-required').isVisible(), false);
  for (const id of deviceButtons) assert.equal(await disabled(s, id), false, `${id} enabled`);
  assert.equal(await s.page.getByTestId('status-install').getAttribute('class'), 'card status disconnected');
  assert.equal(await s.text('state'), 'Ready');
  await s.screenshot('setup-page.png');
});

bridgeTest('the tabs swap the two panels and keep what was entered in each', { adb: 'stub' }, async (s) => {
  await s.goto();
  const visible = async () => ({
    upload: await s.page.locator('#uploadPanel').isVisible(),
    code: await s.page.locator('#codePanel').isVisible(),
    uploadTab: await s.page.locator('#uploadTab').getAttribute('class'),
    codeTab: await s.page.locator('#codeTab').getAttribute('class'),
  });
  assert.deepEqual(await visible(), { upload: true, code: false, uploadTab: 'primary', codeTab: 'secondary' });
  await s.page.setInputFiles('#apk', { name: 'game.apk', mimeType: 'application/vnd.android.package-archive',
    buffer: Buffer.from('PK\x03\x04') });

  await s.page.getByRole('button', { name: 'Relay code' }).click();
  assert.deepEqual(await visible(), { upload: false, code: true, uploadTab: 'secondary', codeTab: 'primary' });
  await s.page.fill('#code', '424242');

  await s.page.getByRole('button', { name: 'Local APK' }).click();
  assert.deepEqual(await visible(), { upload: true, code: false, uploadTab: 'primary', codeTab: 'secondary' });
  assert.equal(await s.page.locator('#apk').evaluate((input) => input.files[0]?.name), 'game.apk');
  await s.page.getByRole('button', { name: 'Relay code' }).click();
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
    for (const c of cases) {
      await s.goto(c.query);
      const got = { code: await s.page.inputValue('#code'), relayTab: await s.page.locator('#codePanel').isVisible() };
      assert.deepEqual(got, { code: c.code, relayTab: c.relayTab }, c.query);
      assert.equal(await s.page.locator('#uploadPanel').isVisible(), !c.relayTab, c.query);
      // Only a code that was taken is marked as the link's.
      assert.equal(await description(s, 'code'), c.relayTab ? CODE_FROM_LINK : '', c.query);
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
  const run = s.page.getByRole('button', { name: 'Review & run command' });
  const refused = [
    { host: '192.168.1.50', command: '   ', alert: COMMAND_ALERT },
    { host: '192.168.1.50', command: 'ls\nreboot', alert: COMMAND_ALERT },
    { host: '192.168.1.50', command: 'x'.repeat(1025), alert: COMMAND_ALERT },
    { host: '  ', command: 'ls', alert: HOST_ALERT },
  ];
  for (const c of refused) {
    s.dialogs.length = 0;
    await s.page.fill('#host', c.host);
    // The box itself stops at 1024 characters; a script-set value shows the check behind it.
    await s.page.locator('#command').evaluate((box, value) => { box.value = value; }, c.command);
    await run.click();
    await waitFor(() => s.dialogs.length === 1, 'the alert');
    assert.deepEqual(s.dialogs, [{ type: 'alert', message: c.alert }], JSON.stringify(c));
  }

  const declined = [
    { host: ' 192.168.1.50 ', port: '', command: '  pm list packages ', target: '192.168.1.50:5555' },
    { host: '10.0.0.7', port: ' 5556 ', command: '<b>echo</b> &amp;', target: '10.0.0.7:5556' },
  ];
  for (const c of declined) {
    s.dialogs.length = 0;
    await s.page.fill('#host', c.host);
    await s.page.fill('#port', c.port);
    await s.page.fill('#command', c.command);
    await run.click();
    await waitFor(() => s.dialogs.length === 1, 'the confirmation');
    assert.deepEqual(s.dialogs, [{ type: 'confirm', message: confirmText(c.target, c.command.trim()) }]);
  }
  await s.page.waitForTimeout(300);
  assert.deepEqual(s.posts(), [], 'nothing is sent without a confirmation');
  assert.equal(await s.text('commandResult'), 'No command sent.');
  assert.equal(await s.page.locator('#commandOutput').isVisible(), false);
  for (const id of shellButtons) assert.equal(await disabled(s, id), false);
});

bridgeTest('the Corvantile preset replaces the command and still asks first', { adb: 'stub' }, async (s) => {
  await s.goto();
  await s.page.fill('#host', '192.168.1.50');
  await s.page.fill('#command', 'reboot');
  await s.page.getByRole('button', { name: 'Review Corvantile Home command' }).click();
  await waitFor(() => s.dialogs.length === 1, 'the confirmation');
  assert.deepEqual(s.dialogs, [{ type: 'confirm', message: confirmText('192.168.1.50:5555', PRESET) }]);
  assert.equal(await s.page.inputValue('#command'), PRESET);
  await s.page.waitForTimeout(300);
  assert.deepEqual(s.posts(), []);
});

bridgeTest('the scan reads the port as the browser reads numbers and refuses what is not a port',
  { adb: 'stub' }, async (s) => {
    await s.goto();
    const scan = s.page.getByRole('button', { name: 'Scan for ADB connections' });
    for (const port of ['0', '65536', '-1', '1.5', 'abc', '55 55', 'Infinity']) {
      await s.page.locator('#scanMessage').evaluate((p) => { p.textContent = ''; });
      await s.page.fill('#port', port);
      await scan.click();
      assert.equal(await s.text('scanMessage'), PORT_SENTENCE, port);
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
    await s.goto('?code=123456#command=pm%20list%20packages');
    for (const [id, text] of [['code', CODE_FROM_LINK], ['command', COMMAND_FROM_LINK]]) {
      assert.equal(await description(s, id), text, id);
      assert.equal(await looksMarked(s, id), true, `${id} looks like the link's`);
    }
    // Screenshots with both notes showing; neither scrolls the page sideways.
    await s.page.getByRole('button', { name: 'Relay code' }).click();
    for (const size of SIZES) {
      await s.page.setViewportSize(size);
      const widths = await s.page.evaluate(() => ({
        page: document.documentElement.scrollWidth, window: document.documentElement.clientWidth,
      }));
      assert.ok(widths.page <= widths.window, `${size.width}px scrolls sideways: ${JSON.stringify(widths)}`);
      await s.screenshot(`filled-from-link-${size.width}.png`);
    }
    await s.page.setViewportSize(SIZES[0]);

    // The person's own edit takes the mark off that field alone, even one that leaves the
    // value as it was.
    await s.page.locator('#code').press('End');
    await s.page.locator('#code').press('Backspace');
    await s.page.locator('#code').pressSequentially('6');
    assert.equal(await s.page.inputValue('#code'), '123456');
    assert.equal(await description(s, 'code'), '');
    assert.equal(await s.page.locator('#code').getAttribute('aria-describedby'), null);
    assert.equal(await looksMarked(s, 'code'), false);
    assert.equal(await s.page.getByTestId('relay-code-from-link').isVisible(), false);
    assert.equal(await description(s, 'command'), COMMAND_FROM_LINK, 'the other field keeps its mark');
    await s.page.locator('#command').pressSequentially(' -3');
    assert.equal(await description(s, 'command'), '');
    assert.equal(await looksMarked(s, 'command'), false);

    // The Corvantile preset is the page's own command, not the link's.
    await s.goto('?case=preset#command=reboot');
    assert.equal(await description(s, 'command'), COMMAND_FROM_LINK);
    await s.page.fill('#host', '192.168.1.50');
    await s.page.getByRole('button', { name: 'Review Corvantile Home command' }).click();
    await waitFor(() => s.dialogs.length === 1, 'the confirmation');
    assert.equal(await s.page.inputValue('#command'), PRESET);
    assert.equal(await description(s, 'command'), '');
    assert.equal(await looksMarked(s, 'command'), false);

    // A typed code and command never carry the mark.
    await s.goto('?case=typed');
    await s.page.fill('#command', 'pm list packages');
    await s.page.getByRole('button', { name: 'Relay code' }).click();
    await s.page.fill('#code', '123456');
    assert.equal(await description(s, 'code'), '');
    assert.equal(await description(s, 'command'), '');
    assert.deepEqual(s.posts(), [], 'nothing was sent');
  });
