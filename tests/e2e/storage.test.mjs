// The page's storage lives in the launcher's data folder and survives a restart.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Launcher, waitFor } from './harness.mjs';

let app;
before(async () => {
  app = await Launcher.start('storage');
});
after(async () => {
  await app?.stop();
});

test('localStorage is found again after a restart', async () => {
  await app.run('localStorage.setItem("tavro.e2e", "kept across runs"); return null;');
  // WebKit writes the page's storage a moment after the page does (into its
  // database's log, as UTF-16); a restart before that would test the timer.
  const folder = join(app.env.XDG_DATA_HOME, 'gg.tavro.launcher', 'localstorage');
  const value = Buffer.from('kept across runs', 'utf16le');
  // The database's journal comes and goes while WebKit writes: a file listed
  // a moment ago may be gone when it is read.
  const holds = (f) => {
    try {
      return readFileSync(join(folder, f)).includes(value);
    } catch (err) {
      if (err.code === 'ENOENT') return false;
      throw err;
    }
  };
  await waitFor(() => existsSync(folder) && readdirSync(folder).some(holds), 'the page storage written to disk');
  await app.restart();
  assert.equal(await app.run('return localStorage.getItem("tavro.e2e")'), 'kept across runs');
  assert.ok(existsSync(join(app.env.XDG_DATA_HOME, 'gg.tavro.launcher')), 'the web data sits in the data folder');
});
