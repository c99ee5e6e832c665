// Drives the real launcher window: its own Xvfb display, WebKitWebDriver on
// its own port, and a private HOME, XDG folders, runtime folder, Mesa cache
// and configuration folder, so tests run in parallel without touching the
// real home. The W3C calls go out with plain fetch.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const launcherBin = process.env.TAVRO_LAUNCHER_BIN;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS ?? tmpdir();
const W3C_ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on the first free display; resolves with ":N".
function startXvfb(children) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    children.push(xvfb);
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
    xvfb.once('error', reject);
  });
}

// Polls `check` until it gives a truthy value; fails after `ms`.
export async function waitFor(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export class Launcher {
  static async start(name, extraArgs = []) {
    const l = new Launcher(name);
    try {
      await l.#boot(extraArgs);
    } catch (err) {
      await l.stop();
      throw err;
    }
    return l;
  }

  constructor(name) {
    this.name = name;
    this.children = [];
    this.root = mkdtempSync(join(tmpdir(), `tavro-e2e-${name}-`));
    const dir = (sub) => {
      const p = join(this.root, sub);
      mkdirSync(p, { recursive: true });
      return p;
    };
    const runtime = dir('runtime');
    chmodSync(runtime, 0o700);
    this.configDir = dir('config');
    this.env = {
      PATH: process.env.PATH,
      HOME: dir('home'),
      XDG_CONFIG_HOME: dir('home/.config'),
      XDG_DATA_HOME: dir('home/.local/share'),
      XDG_CACHE_HOME: dir('home/.cache'),
      XDG_STATE_HOME: dir('home/.local/state'),
      XDG_RUNTIME_DIR: runtime,
      MESA_SHADER_CACHE_DIR: dir('mesa'),
      TAVRO_LAUNCHER_CONFIG: this.configDir,
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      NO_AT_BRIDGE: '1',
    };
  }

  async #boot(extraArgs) {
    this.env.DISPLAY = await startXvfb(this.children);
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: this.env, stdio: 'ignore' });
    this.children.push(driver);
    this.base = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      try {
        return (await fetch(`${this.base}/status`)).ok;
      } catch {
        return false;
      }
    }, 'WebKitWebDriver');
    this.args = extraArgs;
    await this.#newSession();
  }

  async #newSession() {
    const session = await this.#w3c('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: launcherBin, args: ['--automation', ...this.args] },
          // A refused navigation never finishes loading; don't wait minutes for it.
          timeouts: { pageLoad: 3000 },
        },
      },
    });
    this.session = `/session/${session.sessionId}`;
    await waitFor(() => this.run('return document.readyState === "complete" && location.href'), 'the page');
  }

  // Closes the window and starts the launcher again with the same folders,
  // once the closed one has stopped taking second starts.
  async restart() {
    await this.#w3c('DELETE', this.session);
    this.session = undefined;
    const socket = join(this.env.XDG_RUNTIME_DIR, 'gg.tavro.launcher', 'instance.sock');
    await waitFor(() => !existsSync(socket), 'the closed launcher to stop listening');
    await this.#newSession();
  }

  async #w3c(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(reply.value)}`);
    return reply.value;
  }

  // Runs a script in the page and gives its return value.
  run(script, ...args) {
    return this.#w3c('POST', `${this.session}/execute/sync`, { script, args });
  }

  // Runs a script that finishes by calling its last argument.
  runAsync(script, ...args) {
    return this.#w3c('POST', `${this.session}/execute/async`, { script, args });
  }

  // One launcher command through the page's real message handler; gives the
  // reply envelope as the shell sent it.
  invoke(cmd, args = {}) {
    return this.runAsync(
      'const done = arguments[arguments.length - 1];' +
        'window.webkit.messageHandlers.tavro.postMessage({cmd: arguments[0], args: arguments[1]})' +
        '.then(done, (e) => done({rejected: String(e)}));',
      cmd,
      args,
    );
  }

  navigate(url) {
    return this.#w3c('POST', `${this.session}/url`, { url });
  }

  windowRect() {
    return this.#w3c('GET', `${this.session}/window/rect`);
  }

  async findText(css) {
    const el = await this.#w3c('POST', `${this.session}/element`, { using: 'css selector', value: css });
    return this.#w3c('GET', `${this.session}/element/${el[W3C_ELEMENT]}/text`);
  }

  // A picture of the whole display, taken from the X server: WebKit's own
  // snapshot never finishes with the DMA-BUF renderer off.
  async screenshot(label) {
    mkdirSync(artifacts, { recursive: true });
    const file = join(artifacts, `${this.name}-${label}.png`);
    await new Promise((resolve, reject) => {
      const shot = spawn('import', ['-display', this.env.DISPLAY, '-window', 'root', file], { stdio: 'ignore' });
      shot.once('error', reject);
      shot.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`import ended with ${code}`))));
    });
    return file;
  }

  log() {
    const file = join(this.configDir, 'logs', 'launcher.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  // Starts the launcher a second time with `args`, as the system would for a
  // link; resolves with its exit status.
  secondLaunch(args) {
    return new Promise((resolve, reject) => {
      const second = spawn(launcherBin, args, { env: this.env, stdio: 'ignore' });
      const timer = setTimeout(() => second.kill('SIGKILL'), 20000);
      second.once('error', reject);
      second.once('exit', (code, signal) => {
        clearTimeout(timer);
        resolve(signal ? signal : code);
      });
    });
  }

  async stop() {
    if (this.session) {
      await this.#w3c('DELETE', this.session).catch(() => {});
      this.session = undefined;
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([gone, sleep(3000)]);
      }
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
