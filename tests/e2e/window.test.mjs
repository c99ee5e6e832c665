// The launcher window, its page from the embedded assets and the page's IPC.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Launcher, waitFor } from './harness.mjs';

let app;
before(async () => {
  app = await Launcher.start('window');
});
after(async () => {
  await app?.stop();
});

test('the window opens at 1180 x 760 with the page from the embedded assets', async () => {
  const [width, height] = await app.run('return [window.innerWidth, window.innerHeight]');
  assert.deepEqual([width, height], [1180, 760]);
  const page = await app.run(
    'return {href: location.href, title: document.title, scripts: document.scripts.length,' +
      ' styled: getComputedStyle(document.body).backgroundColor, secure: window.isSecureContext,' +
      ' app: document.getElementById("app").childElementCount}',
  );
  assert.equal(page.href, 'tavro-app://localhost/index.html');
  assert.equal(page.title, 'Tavro Launcher');
  assert.equal(page.styled, 'rgb(9, 9, 11)', 'the stylesheet was served and applied');
  assert.ok(page.app > 0, 'the page script ran and mounted');
  assert.equal(page.secure, true);
  await app.screenshot('opened');
});

test('the policy keeps the page to its own origin', async () => {
  const outcome = await app.runAsync(
    'const done = arguments[0];' +
      'fetch("https://example.org/").then(() => done("fetched"), () => done("refused"));',
  );
  assert.equal(outcome, 'refused');
});

test('the policy refuses a script the page did not ship', async () => {
  const ran = await app.run(
    'const s = document.createElement("script"); s.textContent = "window.__injected = true;";' +
      ' document.head.appendChild(s); return window.__injected === true;',
  );
  assert.equal(ran, false);
});

test('the launcher becomes the desktop handler of tavro:// links', async () => {
  const mimeapps = join(app.env.XDG_CONFIG_HOME, 'mimeapps.list');
  await waitFor(
    () => existsSync(mimeapps) && readFileSync(mimeapps, 'utf8').includes('x-scheme-handler/tavro=gg.tavro.launcher.desktop'),
    'the tavro:// handler in mimeapps.list',
    // xdg-mime is a shell script of a score of programs; a loaded machine may take its time.
    60000,
  );
  assert.ok(existsSync(join(app.env.XDG_DATA_HOME, 'applications', 'gg.tavro.launcher.desktop')));
});

test('app_state answers through the real IPC', async () => {
  const reply = await app.invoke('app_state');
  assert.equal(reply.ok, true);
  assert.equal(reply.value.version, '1.0.0');
  assert.equal(reply.value.platform, 'linux');
  assert.equal(reply.value.signed_in, false);
});

test('failures come back in the envelope, as every answer does', async () => {
  assert.deepEqual(await app.invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' });
  const refused = await app.invoke('plugin:window|close');
  assert.equal(refused.ok, false);
  assert.match(refused.error, /not allowed/);
  const bad = await app.invoke('log_ui_error', { message: 7 });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /invalid args `message` for command `log_ui_error`/);
  const listened = await app.invoke('plugin:event|listen', { event: 'join-link', handler: 42 });
  assert.equal(listened.ok, true);
  assert.equal(typeof listened.value, 'number');
  assert.deepEqual(await app.invoke('plugin:event|unlisten', { event: 'join-link', eventId: listened.value }), {
    ok: true,
    value: null,
  });
});

test('a navigation to an outside address is refused', async () => {
  await app.run('location.href = "https://example.org/"; return null;');
  await app.navigate('https://example.org/').catch(() => {});
  await sleep(500);
  assert.equal(await app.run('return location.href'), 'tavro-app://localhost/index.html');
  const reply = await app.invoke('app_state');
  assert.equal(reply.ok, true, 'the page still reaches the launcher');
  await app.screenshot('after-refused-navigation');
});

test('a page error reaches the launcher log', async () => {
  await app.run('setTimeout(() => { throw new Error("e2e page failure"); }, 0); return null;');
  const line = await waitFor(
    () => app.log().split('\n').find((l) => l.includes('in the launcher window: e2e page failure')),
    'the ERROR line in launcher.log',
  );
  assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR in the launcher window: e2e page failure/);
});

test('a path that names no file is answered by the fallback with the served file type', async () => {
  const images = await app.runAsync(
    'const done = arguments[arguments.length - 1]; const paths = ["/logo.svg/", "/%6Cogo.svg"];' +
      'Promise.all(paths.map((p) => new Promise((ok) => { const i = new Image();' +
      ' i.onload = () => ok(i.naturalWidth); i.onerror = () => ok("failed"); i.src = p; }))).then(done);',
  );
  assert.deepEqual(images, [1024, 1024], 'the logo through one trailing slash and through an escape');
  for (const path of ['/index', '/servers/12']) {
    await app.run('location.href = arguments[0]; return null;', path);
    const shown = await waitFor(
      () =>
        app
          .run(
            'return location.pathname === arguments[0] && document.readyState === "complete" &&' +
              ' document.getElementById("app")?.childElementCount > 0 && document.contentType',
            path,
          )
          .catch(() => false),
      `the document at ${path}`,
    );
    assert.equal(shown, 'text/html', path);
  }
  await app.run('location.href = "/index.html"; return null;');
  // A look that meets the old document as it unloads is answered with an
  // error, not a value: look again, as above.
  await waitFor(
    () => app.run('return location.pathname === "/index.html" && document.readyState === "complete"').catch(() => false),
    'the document again',
  );
});
