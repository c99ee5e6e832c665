// Where the web view's sandbox cannot start (a container whose "/" is not a
// mount point, a system without unprivileged user namespaces), the launcher
// still opens its window, says so in the log, and keeps every other
// protection of its page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Launcher, launcherBin } from './harness.mjs';

const wrapper = resolve(import.meta.dirname, 'no_mount_root.sh');

// Making such a root takes root and a mount namespace.
function canMakeTheRoot() {
  if (process.getuid?.() !== 0) return false;
  try {
    execFileSync('unshare', ['--mount', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = canMakeTheRoot() ? false : 'needs root and mount namespaces to make a root that is not a mount point';
let app;
before(async () => {
  if (skip) return;
  app = await Launcher.start('sandbox', {
    binary: wrapper,
    env: { TAVRO_LAUNCHER_BIN: launcherBin },
    prepare: (l) => {
      l.env.TAVRO_NO_MOUNT_ROOT = join(l.root, 'chroot');
      mkdirSync(l.env.TAVRO_NO_MOUNT_ROOT);
    },
  });
});
after(async () => {
  await app?.stop();
});

test('the window opens without the sandbox and the log says so', { skip }, async () => {
  const page = await app.run('return {href: location.href, app: document.getElementById("app").childElementCount}');
  assert.equal(page.href, 'tavro-app://localhost/index.html');
  assert.ok(page.app > 0, 'the page script ran');
  const warning = app.log().split('\n').find((l) => l.includes('sandbox'));
  assert.match(warning ?? '', /^\S+ \S+ WARN  the web view's sandbox can't start here \(.+\); the page runs without it$/);
  assert.equal((await app.invoke('app_state')).ok, true);
});

test('the page keeps its content policy and its navigation lock', { skip }, async () => {
  const outcome = await app.runAsync(
    'const done = arguments[0];' +
      'fetch("https://example.org/").then(() => done("fetched"), () => done("refused"));',
  );
  assert.equal(outcome, 'refused');
  await app.run('location.href = "https://example.org/"; return null;');
  await sleep(500);
  assert.equal(await app.run('return location.href'), 'tavro-app://localhost/index.html');
});
