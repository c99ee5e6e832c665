// The launcher's command line: --help and --version print and end, with a
// display and without one, opening no window and writing nothing (no
// settings, log or hand-over socket); an unknown option is refused the same
// way with status 2, and help or a version that can't be written fails with
// status 1.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, openSync, readdirSync } from 'node:fs';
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
// `stdout` is where its standard output goes: a pipe read here, a
// descriptor, or 'closed' (the launcher starts without one).
function run(args, { display, stdout = 'pipe' }) {
  const env = { ...app.env };
  if (!display) delete env.DISPLAY;
  return new Promise((resolve, reject) => {
    const closed = stdout === 'closed';
    const child = closed
      ? spawn('/bin/sh', ['-c', 'exec "$0" "$@" >&-', launcherBin, ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] })
      : spawn(launcherBin, args, { env, stdio: ['ignore', stdout, 'pipe'] });
    let out = '';
    let err = '';
    child.stdout?.on('data', (chunk) => (out += chunk));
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
      [['--help=x'], 'the option --help takes no value'],
      [['--version=1'], 'the option --version takes no value'],
    ]) {
      const r = await run(args, { display });
      assert.equal(r.status, 2, args.join(' '));
      assert.equal(r.out, '', args.join(' '));
      assert.equal(r.err, `tavro-launcher: ${said}\nRun 'tavro-launcher --help' to see its options.\n`);
    }
    assert.deepEqual(everything(), before, 'nothing was written');
  });

  test(`help or a version that can't be written fails with 1 and says why, ${where}`, async () => {
    const before = everything();
    const full = openSync('/dev/full', 'w');
    try {
      for (const args of [['--help'], ['--version']]) {
        for (const [stdout, cause] of [
          [full, 'No space left on device'],
          ['closed', 'Bad file descriptor'],
        ]) {
          const r = await run(args, { display, stdout });
          const what = `${args.join(' ')} ${stdout === 'closed' ? '>&-' : '>/dev/full'}`;
          assert.equal(r.status, 1, `${what}: ${r.err}`);
          assert.equal(r.err, `tavro-launcher: write error: ${cause}\n`, what);
        }
      }
    } finally {
      closeSync(full);
    }
    assert.deepEqual(everything(), before, 'nothing was written');
  });
}
