// The launcher's command line: --help and --version print and end, with a
// display and without one, opening no window and writing nothing (no
// settings, log or hand-over socket); an unknown option is refused the same
// way with status 2.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Launcher, launcherBin } from './harness.mjs';

let app;
before(async () => {
  // Only the private folders and a display: the launcher is run by hand here.
  app = new Launcher('command-line');
  await app.startDisplay();
});
after(async () => {
  await app?.stop();
});

// Every path below the launcher's private folders (HOME, the XDG folders,
// the runtime folder, its configuration folder).
function everything(dir = app.root, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    out.push(path);
    if (entry.isDirectory()) everything(path, out);
  }
  return out.sort();
}

// Runs the launcher with `args`; resolves with its status and output. One
// that is still running after 30 s (its window open) is ended and says so.
function run(args, { display }) {
  const env = { ...app.env };
  if (!display) delete env.DISPLAY;
  return new Promise((resolve, reject) => {
    const child = spawn(launcherBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.once('error', reject);
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ status: signal ? `still running (ended by ${signal})` : code, out, err });
    });
  });
}

const version = /^Tavro Launcher \d+\.\d+\.\d+\n$/;

for (const display of [true, false]) {
  const where = display ? 'with a display' : 'without a display';

  test(`--help and --version print, end with 0 and write nothing, ${where}`, async () => {
    const before = everything();
    for (const args of [['--help'], ['-h'], ['tavro://join?server=1', '--help']]) {
      const r = await run(args, { display });
      assert.equal(r.status, 0, `${args.join(' ')}: ${r.err}`);
      assert.match(r.out, /^Usage: tavro-launcher /, args.join(' '));
      for (const named of ['--version', 'tavro://', 'TAVRO_LAUNCHER_CONFIG', 'XDG_CONFIG_HOME'])
        assert.ok(r.out.includes(named), `${args.join(' ')}: the help names ${named}`);
      assert.equal(r.err, '', args.join(' '));
    }
    const v = await run(['--version'], { display });
    assert.equal(v.status, 0, v.err);
    assert.match(v.out, version);
    assert.equal(v.err, '');
    assert.deepEqual(everything(), before, 'nothing was written');
  });

  test(`an unknown option is refused with 2 and writes nothing, ${where}`, async () => {
    const before = everything();
    for (const [args, said] of [
      [['--no-such-option'], 'unknown option --no-such-option'],
      [['tavro://join?server=1', '-x'], 'unknown option -x'],
      [['--display'], 'the option --display needs a value'],
    ]) {
      const r = await run(args, { display });
      assert.equal(r.status, 2, args.join(' '));
      assert.equal(r.out, '', args.join(' '));
      assert.equal(r.err, `tavro-launcher: ${said}\nRun 'tavro-launcher --help' to see its options.\n`);
    }
    assert.deepEqual(everything(), before, 'nothing was written');
  });
}
