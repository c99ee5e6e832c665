// The page's storage lives in the launcher's data folder and survives a restart.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Launcher } from './harness.mjs';

let app;
before(async () => {
  app = await Launcher.start('storage');
});
after(async () => {
  await app?.stop();
});

test('localStorage is found again after a restart', async () => {
  await app.run('localStorage.setItem("tavro.e2e", "kept across runs"); return null;');
  await app.restart();
  assert.equal(await app.run('return localStorage.getItem("tavro.e2e")'), 'kept across runs');
  assert.ok(existsSync(join(app.env.XDG_DATA_HOME, 'gg.tavro.launcher')), 'the web data sits in the data folder');
});
