// `make run`'s script as a new player meets it: it starts the demo community,
// points the demo settings at it, and the launcher signs in through the
// printed link; closing the window ends the demo community too.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Launcher, waitFor } from './harness.mjs';

const script = resolve(import.meta.dirname, '../../scripts/run-demo');
let app;
let held;
let bin;
let opened;

// A port that something else listens on.
function holdPort() {
  return new Promise((done) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

before(async () => {
  held = await holdPort();
  // The system's link opener, as the script calls it: here it only notes the link.
  bin = mkdtempSync(join(tmpdir(), 'tavro-e2e-demo-bin-'));
  opened = join(bin, 'opened-links');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  app = await Launcher.start('demo', {
    binary: script,
    // The last demo ran on a port that is taken now; its other settings stay.
    settings: {
      base_url: `http://127.0.0.1:${held.address().port}`,
      community: 'Old name',
      player: { id: 5, name: 'Someone else', avatar: null },
      setup_version: 2,
      remove_unknown_files: true,
    },
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      TAVRO_LAUNCHER_BIN: process.env.TAVRO_LAUNCHER_BIN,
      TAVRO_FAKE_BIN: process.env.TAVRO_FAKE_BIN,
    },
  });
});
after(async () => {
  await app?.stop();
  held?.close();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

const demoAddress = async () => (await app.nextOutput(/^The demo community runs at (\S+) /, 'the demo address'))[1];

test('the demo starts its community and signs in through the printed link', async () => {
  const url = await demoAddress();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.notEqual(url, `http://127.0.0.1:${held.address().port}`);
  const settings = app.settings();
  assert.equal(settings.base_url, url);
  assert.equal(settings.remove_unknown_files, true, 'the rest of the demo settings stay');
  assert.equal(settings.player ?? null, null, 'the player of the other address is gone');

  await app.signIn();
  // The opener writes its line after creating the file: wait for the whole line.
  const lines = () => (existsSync(opened) ? readFileSync(opened, 'utf8') : '');
  await waitFor(() => lines().endsWith('\n'), 'the link to be handed to the browser');
  const link = lines().trim();
  assert.ok(link.startsWith(`${url}/api/launcher/v1/auth/sso?`), link);
  await app.waitForText('Demo Operations');
  assert.equal(app.settings().player.name, 'Demo Player');
});

test('the next run finds the same address, and closing the window ends the demo community', async () => {
  const first = app.settings().base_url;
  await app.restart();
  assert.equal(await demoAddress(), first);
  assert.equal(app.settings().community, 'Tavro Demo Community', 'the settings were left as they were');
  await app.waitForText('Tavro Demo Community');

  await app.close();
  await waitFor(
    () => fetch(`${first}/api/launcher/v1/info`).then(() => false, () => true),
    'the demo community to stop',
  );
});
