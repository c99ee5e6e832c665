// Drives the real launcher window: its own Xvfb display, WebKitWebDriver on
// its own port, and a private HOME, XDG folders, runtime folder, Mesa cache
// and configuration folder, so tests run in parallel without touching the
// real home. The W3C calls go out with plain fetch. The fake community runs
// as its own program on a port of its own, driven through its standard input.
// A test that fails leaves a picture of every window still open beside the
// other artifacts.
import { spawn } from 'node:child_process';
import {
  chmodSync,
  closeSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

export const launcherBin = process.env.TAVRO_LAUNCHER_BIN;
const fakeBin = process.env.TAVRO_FAKE_BIN;
const demoDir = process.env.TAVRO_DEMO_DIR;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS ?? tmpdir();
const W3C_ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// The launchers started and not yet stopped.
const open = new Set();
afterEach(async (t) => {
  if (t.passed) return;
  const label = `failed-${t.name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60)}`;
  for (const launcher of open) await launcher.screenshot(label).catch(() => {});
});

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

// Starts Xvfb on the first free display, its screen `screen` ("WxH") large;
// resolves with ":N".
function startXvfb(children, screen = '1600x1000') {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], {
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

// How long the window's page may take to answer a change of the window on a
// loaded machine: as long as it may take to show itself at the start (10 to
// 15 s and more), which is when a test first resizes it.
const pageWait = 90000;

// Polls `check` until it gives a truthy value; fails after `ms`. `what` is a
// text, or a function giving it when the wait fails.
export async function waitFor(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(100);
  }
}

// `promise`, or a failure after `ms`.
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Reads a child's output line by line and keeps every line.
class LineReader {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      for (let eol = rest.indexOf('\n'); eol >= 0; eol = rest.indexOf('\n')) {
        this.lines.push(rest.slice(0, eol));
        rest = rest.slice(eol + 1);
        this.waiters.shift()?.();
      }
    });
    stream.on('end', () => {
      this.ended = true;
      for (const wake of this.waiters.splice(0)) wake();
    });
  }

  // The next line not taken yet; fails when the output ends first.
  async next(taken, what) {
    while (this.lines.length <= taken) {
      if (this.ended) throw new Error(`the output ended before ${what}`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.lines[taken];
  }
}

// A copy of the demo community in a temporary folder, its community.json
// changed by `change` (which gets the parsed record and changes it in place);
// for a fake community started with `--demo <copy>`. The caller removes it.
export function demoCopy(name, change) {
  const demo = mkdtempSync(join(tmpdir(), `tavro-e2e-${name}-demo-`));
  cpSync(process.env.TAVRO_DEMO_DIR, demo, { recursive: true });
  const file = join(demo, 'community.json');
  const data = JSON.parse(readFileSync(file, 'utf8'));
  change(data);
  writeFileSync(file, JSON.stringify(data));
  return demo;
}

// The fake community program serving the demo community, with its control
// commands on standard input (see tests/support/fake_service/control.h).
export class FakeCommunity {
  static async start(args = []) {
    const fake = new FakeCommunity(args);
    try {
      // A loaded machine (every window test starting at once) may take as
      // long to start it as a window to show its page.
      fake.url = await within(fake.out.next(0, 'the address'), 90000, 'the fake community to start');
    } catch (err) {
      await fake.stop();
      throw err;
    }
    return fake;
  }

  constructor(args) {
    this.child = spawn(fakeBin, ['--demo', demoDir, '--print-url', '--control', ...args], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.out = new LineReader(this.child.stdout);
    this.read = 1;
    this.queue = Promise.resolve();
  }

  // Sends one command; resolves with its reply line.
  command(line) {
    const reply = this.queue.then(async () => {
      this.child.stdin.write(`${line}\n`);
      return this.out.next(this.read++, `the reply to "${line}"`);
    });
    this.queue = reply.catch(() => {});
    return reply.then((text) => {
      if (text.startsWith('error: ')) throw new Error(`fake community: ${text}`);
      return text;
    });
  }

  // The requests received so far (of a route): {method, route, target, authorization, range, body}.
  async requests(route = '') {
    return JSON.parse(await this.command(`requests ${route}`.trim()));
  }

  // Ends it at once, as a community that goes away: every connection drops,
  // held requests too, unanswered.
  async kill() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const gone = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGKILL');
    await gone;
  }

  // The end of its input stops it.
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const gone = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    await Promise.race([gone, sleep(3000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

// A fake community of its own, sent `commands` first, and a launcher started
// with the options `options(fake)` gives; resolves to {fake, app}. The fake
// stops again when the launcher doesn't start.
export async function startWithCommunity(name, commands, options) {
  const fake = await FakeCommunity.start();
  try {
    for (const command of commands) await fake.command(command);
    return { fake, app: await Launcher.start(name, options(fake)) };
  } catch (err) {
    await fake.stop();
    throw err;
  }
}

export class Launcher {
  // Options: `args` for the launcher's command line; `settings`, an object
  // written as settings.json before the first start, or a function of the
  // launcher giving it; `binary`, what the driver starts instead of the
  // launcher (a script that starts it); `env`, more environment for it
  // (GDK_DPI_SCALE, the desktop's text size, zooms the page); `screen`, the
  // display's size ("WxH"); `prepare`, called with the launcher before
  // anything starts, to lay out files in its HOME.
  static async start(name, { args = [], settings, binary = launcherBin, env = {}, screen, prepare } = {}) {
    const l = new Launcher(name);
    l.binary = binary;
    l.screen = screen;
    Object.assign(l.env, env);
    try {
      await prepare?.(l);
      if (typeof settings === 'function') settings = settings(l);
      if (settings) l.writeSettings(settings);
      await l.#boot(args);
    } catch (err) {
      await l.stop();
      throw err;
    }
    return l;
  }

  constructor(name) {
    this.name = name;
    this.children = [];
    open.add(this);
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
      TAVRO_DEMO_CONFIG: this.configDir, // for the demo script, which sets the one above itself
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      NO_AT_BRIDGE: '1',
      // No session bus, so no keyring: sign-ins are kept in tokens.json.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.root, 'no-bus')}`,
      // The sign-in link is printed instead of opened in a browser.
      TAVRO_LAUNCHER_PRINT_SIGN_IN: '1',
    };
    this.linesTaken = 0;
    this.pageZoom = 1;
  }

  // Gives the launcher a display of its own (an Xvfb, stopped with it).
  async startDisplay() {
    this.env.DISPLAY = await startXvfb(this.children, this.screen);
  }

  async #boot(extraArgs) {
    await this.startDisplay();
    const port = await freePort();
    // The launcher it starts writes to the driver's standard output. What the
    // driver, the launcher and WebKit say on their error output is kept
    // beside the screenshots (as is the launcher's log), for a run that went
    // wrong.
    mkdirSync(artifacts, { recursive: true });
    const errors = openSync(join(artifacts, `${this.name}-stderr.log`), 'w');
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: this.env, stdio: ['ignore', 'pipe', errors] });
    closeSync(errors);
    this.children.push(driver);
    this.driver = driver;
    this.output = new LineReader(driver.stdout);
    this.base = `http://127.0.0.1:${port}`;
    await waitFor(async () => {
      try {
        return (await fetch(`${this.base}/status`)).ok;
      } catch {
        return false;
      }
      // A loaded machine may take long to start the driver; nothing waits on it meanwhile.
    }, 'WebKitWebDriver', 60000);
    this.args = extraArgs;
    await this.#newSession();
  }

  async #newSession() {
    const session = await this.#w3c('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: this.binary, args: ['--automation', ...this.args] },
          // A refused navigation never finishes loading; don't wait minutes for it.
          timeouts: { pageLoad: 3000 },
        },
      },
    });
    this.session = `/session/${session.sessionId}`;
    // On a loaded machine a script may time out while the page still loads,
    // and the first load alone may take longer than half a minute; a session
    // that is gone (its page ended) is a failure at once.
    await waitFor(
      () =>
        this.run('return document.readyState === "complete" && location.href').catch((err) => {
          if (err.sessionGone) throw err;
          return false;
        }),
      'the page',
      pageWait,
    );
  }

  // Closes the window; resolves once the launcher has stopped taking second starts.
  async close() {
    await this.#w3c('DELETE', this.session);
    this.session = undefined;
    const socket = join(this.env.XDG_RUNTIME_DIR, 'gg.tavro.launcher', 'instance.sock');
    await waitFor(() => !existsSync(socket), 'the closed launcher to stop listening');
  }

  // Closes the window and starts the launcher again with the same folders.
  async restart() {
    await this.close();
    await this.#newSession();
  }

  async #w3c(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (res.ok) return reply.value;
    const err = new Error(`${method} ${path}: ${JSON.stringify(reply.value)}`);
    // WebDriver ends its session when the page's web process ends, or the
    // launcher: say which, with what the launcher and WebKit said last.
    if (reply.value?.error === 'invalid session id' && path !== '/session') {
      err.sessionGone = true;
      err.message += `\n${this.#whyGone()}`;
    }
    throw err;
  }

  #whyGone() {
    const running = this.#started().some((p) => p.program === this.binary || p.program === launcherBin);
    // Without a session bus WebKit's processes say so again and again.
    const noise = /Failed to connect to bus|Can't connect to a11y bus|RemoteInspector failed to connect/;
    const tail = (text, n) =>
      text
        .split('\n')
        .filter((l) => l.trim() !== '' && !noise.test(l))
        .slice(-n)
        .join('\n  ');
    let errors = '';
    try {
      errors = readFileSync(join(artifacts, `${this.name}-stderr.log`), 'utf8');
    } catch {
      // None written.
    }
    return (
      `the launcher ${running ? 'still runs' : 'is gone'}; its log ends:\n  ${tail(this.log(), 5)}\n` +
      `its error output ends:\n  ${tail(errors, 5)}`
    );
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
  // reply envelope as the shell sent it (the JSON text of the handler's
  // rejection), or {rejected} with a failure of the handler itself.
  invoke(cmd, args = {}) {
    return this.runAsync(
      'const done = arguments[arguments.length - 1];' +
        'window.webkit.messageHandlers.tavro.postMessage({cmd: arguments[0], args: arguments[1]})' +
        '.then(done, (e) => { try { done(JSON.parse(e.message)); } catch { done({rejected: String(e)}); } });',
      cmd,
      args,
    );
  }

  // Notes every command the page sends from now on, with its arguments and
  // reply, and how many milliseconds the reply took (`ms`). The commands
  // named in `answerNull` get null at once instead of reaching the launcher
  // (open_url would start a browser).
  recordPageCommands({ answerNull = [] } = {}) {
    return this.run(
      `
      // On the prototype: the handler object itself may be collected and made
      // anew between two calls.
      const proto = Object.getPrototypeOf(window.webkit.messageHandlers.tavro);
      const send = proto.postMessage;
      const answerNull = arguments[0];
      window.__e2eCommands = [];
      proto.postMessage = function (message) {
        const entry = { cmd: message.cmd, args: message.args };
        window.__e2eCommands.push(entry);
        // Answered as the shell answers: the envelope's text as the rejection.
        const sent = performance.now();
        const reply = answerNull.includes(message.cmd) ? Promise.reject(new Error('{"ok":true,"value":null}')) : send.call(this, message);
        return reply.then(
          (r) => { entry.reply = r; entry.ms = performance.now() - sent; return r; },
          (e) => {
            entry.ms = performance.now() - sent;
            try { entry.reply = JSON.parse(e.message); } catch { /* the handler's own failure */ }
            throw e;
          },
        );
      };
      return null;`,
      answerNull,
    );
  }

  // The commands noted since recordPageCommands (only those named `cmd`).
  pageCommands(cmd) {
    return this.run('return window.__e2eCommands.filter((c) => !arguments[0] || c.cmd === arguments[0])', cmd ?? null);
  }

  navigate(url) {
    return this.#w3c('POST', `${this.session}/url`, { url });
  }

  windowRect() {
    return this.#w3c('GET', `${this.session}/window/rect`);
  }

  // Asks for a window of `width` x `height` window pixels (the launcher may
  // keep it larger) and resolves, once the page has the window's size, with
  // the page's own size, the window's and the page's zoom: window pixels for
  // each of the page's own (the desktop's text size, and what the launcher
  // made of it). The window has no frame here, so its size is its inside.
  // A wait that fails says what the window and the page were last, so a
  // window given another size tells itself from a page that is only slow.
  async resizeWindowTo(width, height) {
    const rect = await this.#w3c('POST', `${this.session}/window/rect`, { width, height });
    let seen = 'nothing';
    return waitFor(
      async () => {
        const [now, [w, h]] = await Promise.all([this.windowRect(), this.run('return [window.innerWidth, window.innerHeight]')]);
        seen = `a window of ${now.width} x ${now.height} and a page of ${w} x ${h}`;
        const zoom = now.width / w;
        const settled = now.width === rect.width && now.height === rect.height && Math.abs(now.height / h - zoom) < 0.01;
        if (settled) this.pageZoom = zoom;
        return settled && { width: w, height: h, window: { width: now.width, height: now.height }, zoom };
      },
      () => `the page in a window of ${width} x ${height} (the driver gave it ${rect.width} x ${rect.height}; last seen: ${seen})`,
      pageWait,
    );
  }

  // Resizes the window; resolves once the page has the new inner size.
  async resizeWindow(width, height) {
    await this.#w3c('POST', `${this.session}/window/rect`, { width, height });
    let seen = 'nothing';
    await waitFor(
      async () => {
        const [now, [w, h]] = await Promise.all([this.windowRect(), this.run('return [window.innerWidth, window.innerHeight]')]);
        seen = `a window of ${now.width} x ${now.height} and a page of ${w} x ${h}`;
        return w === width && h === height;
      },
      () => `the page at ${width} x ${height} (last seen: ${seen})`,
      pageWait,
    );
  }

  async findText(css) {
    return this.#w3c('GET', `${await this.#element(css)}/text`);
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

  // The brightest colour drawn inside `rect` (page pixels: the window sits at
  // the display's corner without a frame), as [red, green, blue] from 0 to 255.
  async brightestColour(rect, label) {
    const file = await this.screenshot(label);
    const [x, y] = [Math.ceil(rect.x), Math.ceil(rect.y)];
    const geometry = `${Math.floor(rect.width)}x${Math.floor(rect.height)}+${x}+${y}`;
    const text = await new Promise((resolve, reject) => {
      // The pixel of the largest luminance, not each channel's largest.
      const convert = spawn(
        'convert',
        [file, '-crop', geometry, '+repage', '-depth', '8', 'txt:-'],
        { stdio: ['ignore', 'pipe', 'inherit'] },
      );
      let out = '';
      convert.stdout.on('data', (chunk) => (out += chunk));
      convert.once('error', reject);
      convert.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`convert ended with ${code}`))));
    });
    let best = null;
    for (const line of text.split('\n')) {
      const m = /:\s*\((\d+),(\d+),(\d+)/.exec(line);
      if (!m) continue;
      const rgb = [Number(m[1]), Number(m[2]), Number(m[3])];
      const luma = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
      if (!best || luma > best.luma) best = { rgb, luma };
    }
    if (!best) throw new Error(`no pixels in ${geometry}`);
    return best.rgb;
  }

  log() {
    return this.configFile('logs/launcher.log') ?? '';
  }

  // The processes below the driver (the launcher and what it started), as
  // {pid, program}.
  #started() {
    if (!this.driver) return [];
    const parents = new Map();
    const programs = new Map();
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const close = stat.lastIndexOf(')');
        parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
        programs.set(Number(entry), readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0]);
      } catch {
        // Ended while the table was read.
      }
    }
    const below = (pid) => {
      for (let p = parents.get(pid); p; p = parents.get(p)) if (p === this.driver.pid) return true;
      return false;
    };
    return [...programs].filter(([pid]) => below(pid)).map(([pid, program]) => ({ pid, program }));
  }

  // The process ids of the WebKit web processes this launcher runs for its page.
  webProcesses() {
    return this.#started()
      .filter((p) => p.program.endsWith('/WebKitWebProcess'))
      .map((p) => p.pid);
  }

  // A file of the configuration folder as text, or null when it is missing.
  configFile(name) {
    const file = join(this.configDir, name);
    return existsSync(file) ? readFileSync(file, 'utf8') : null;
  }

  settings() {
    return JSON.parse(this.configFile('settings.json') ?? 'null');
  }

  writeSettings(settings) {
    writeFileSync(join(this.configDir, 'settings.json'), JSON.stringify(settings));
  }

  // The next sign-in link the launcher prints.
  async signInLink() {
    const [, link] = await this.nextOutput(/^sign-in link: (.*)$/, 'a sign-in link');
    return link;
  }

  // The match of the next line of the launcher's standard output that
  // matches `pattern`; the lines before it are passed over.
  nextOutput(pattern, what, ms = 15000) {
    const search = async () => {
      for (;;) {
        const match = pattern.exec(await this.output.next(this.linesTaken++, what));
        if (match) return match;
      }
    };
    return within(search(), ms, what);
  }

  // Signs in from the sign-in step as a player would: the button, then a
  // browser's visit of the printed link, which the fake approves at once and
  // sends on to the launcher's loopback callback.
  async signIn(caption = 'Sign in to the demo') {
    await this.clickButton(caption);
    const reply = await fetch(await this.signInLink());
    if (!reply.ok) throw new Error(`the sign-in callback answered ${reply.status}`);
  }

  // Signs out from the header's account menu and in again.
  async signOutAndIn() {
    await this.click('.account-btn');
    await this.clickButton('Sign out');
    await this.waitForText('Sign in to the demo');
    await this.signIn();
  }

  // Presses the server list's Refresh until `check` gives a truthy value,
  // which it resolves with: a press while a refresh runs finds the button
  // off, a refresh within two seconds of the last one is answered from the
  // launcher's copy, and the page's own refresh (every 30 s) may bring what
  // is waited for first.
  refreshUntil(check, what, ms = 30000) {
    return waitFor(
      async () => {
        const value = await check();
        if (value) return value;
        await this.run('document.querySelector("button[aria-label=\\"Refresh servers\\"]:not([disabled])")?.click(); return null;');
        return false;
      },
      what,
      ms,
    );
  }

  // Once the community stopped answering: refreshes until the offline notice shows.
  refreshUntilOffline() {
    return this.refreshUntil(() => this.textOf('aside .offline'), 'the offline notice');
  }

  // The page's stored copy of the server list, or null.
  async storedServerList() {
    return JSON.parse(await this.run('return localStorage.getItem("tavro.lastServers")'));
  }

  // ---- the page as a player uses it

  // An element's W3C path; `using` is a W3C locator strategy.
  async #element(value, using = 'css selector') {
    const el = await this.#w3c('POST', `${this.session}/element`, { using, value });
    return `${this.session}/element/${el[W3C_ELEMENT]}`;
  }

  async click(css) {
    await this.#press(await this.#element(css));
  }

  // The element scrolled into view, as a player scrolls to what they press,
  // then the driver's click of it, or, on a zoomed page, whose point the
  // driver's click takes in the page's pixels as window pixels, a press at
  // the element's centre (see clickAt). The driver's own scroll of a
  // scrolled part (the server list) may not have reached the engine when it
  // looks for the element's centre, and on a loaded machine it then finds it
  // out of view ("element not interactable").
  async #press(el) {
    const ref = { [W3C_ELEMENT]: el.slice(el.lastIndexOf('/') + 1) };
    await this.#settled(ref);
    const [x, y] = await this.run(
      `const el = arguments[0];
       el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
       const r = el.getBoundingClientRect();
       return [r.left + r.width / 2, r.top + r.height / 2];`,
      ref,
    );
    if (this.pageZoom === 1) await this.#w3c('POST', `${el}/click`, {});
    else await this.clickAt(x, y);
  }

  // A press of the mouse's main button at a point of the page, as a player
  // makes it: the engine finds what lies there. The driver's pointer takes
  // window pixels: a zoomed page's point is scaled by its zoom, as
  // resizeWindowTo found it.
  async clickAt(x, y) {
    await this.#settled(null, x, y);
    const zoom = this.pageZoom;
    const at = { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x * zoom), y: Math.round(y * zoom) };
    await this.#w3c('POST', `${this.session}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [at, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }],
    });
  }

  // A notice that has just come, or changed where it stands, takes no press
  // for a moment (it is marked data-arriving meanwhile): a press aimed at
  // what stood there must not land on it. A player presses it once it has
  // settled; so does a test. `el` is an element reference, else the point
  // (x, y) names what is pressed.
  #settled(el, x, y) {
    return waitFor(
      () =>
        this.run(
          'const el = arguments[0] ?? document.elementFromPoint(arguments[1], arguments[2]); return !el?.closest("[data-arriving]");',
          el,
          x ?? 0,
          y ?? 0,
        ),
      'what is pressed to settle',
    );
  }

  // Replaces the text of an input field as typed keys.
  async type(css, text) {
    const el = await this.#element(css);
    await this.#w3c('POST', `${el}/clear`, {});
    await this.#w3c('POST', `${el}/value`, { text });
  }

  // Clicks the button captioned `caption` once it shows and is enabled;
  // `scope`, an XPath, narrows the search to what it selects.
  clickButton(caption, scope = '') {
    return this.clickWhere(`${scope}//button[normalize-space()="${caption}" and not(@disabled)]`, `the button "${caption}"`);
  }

  // Clicks the server list's entry of the server named `name`.
  selectServer(name) {
    return this.clickWhere(`//aside//button[.//span[contains(@class, "name") and normalize-space()="${name}"]]`, `the server "${name}"`);
  }

  // Clicks what `xpath` selects once it shows.
  async clickWhere(xpath, what) {
    const el = await waitFor(() => this.#element(xpath, 'xpath').catch(() => null), what);
    await this.#press(el);
  }

  // The page's text as written (before any CSS upper-casing), blanks folded.
  text() {
    return this.run('return document.getElementById("app").textContent.replace(/\\s+/g, " ")');
  }

  // The XPath of the settings pane headed `title`, for clickButton.
  static pane(title) {
    return `//section[h2[normalize-space()="${title}"]]`;
  }

  // The text of the server view's row of the mod named `name`, blanks
  // folded, or null.
  modRow(name) {
    return this.run(
      'const row = [...document.querySelectorAll(".item")]' +
        '.find((r) => r.querySelector(".modname")?.textContent === arguments[0]);' +
        'return row ? row.textContent.replace(/\\s+/g, " ").trim() : null;',
      name,
    );
  }

  // The text of the first element `css` selects, blanks folded, or null
  // when there is none.
  textOf(css) {
    return this.run(
      'const el = document.querySelector(arguments[0]);' +
        'return el ? el.textContent.replace(/\\s+/g, " ").trim() : null;',
      css,
    );
  }

  waitForText(text, ms) {
    return waitFor(async () => (await this.text()).includes(text), `"${text}" on the page`, ms);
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
    open.delete(this);
    if (this.session) {
      await this.#w3c('DELETE', this.session).catch(() => {});
      this.session = undefined;
    }
    // A session WebDriver gave up on (its page ended) leaves the launcher running.
    for (const { pid, program } of this.#started()) {
      if (program !== this.binary && program !== launcherBin) continue;
      try {
        process.kill(pid, 'SIGTERM');
        await waitFor(() => !existsSync(`/proc/${pid}/cmdline`) || readFileSync(`/proc/${pid}/cmdline`, 'utf8') === '', 'the launcher to end', 3000);
      } catch {
        // Gone already, or it takes the driver's end with it.
      }
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([gone, sleep(3000)]);
      }
    }
    // The launcher's log goes beside the screenshots too.
    const log = this.configFile('logs/launcher.log');
    if (log !== null) {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(join(artifacts, `${this.name}-launcher.log`), log);
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}
