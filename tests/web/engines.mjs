// The three browser engines people hold, behind one small interface, so that each test of the
// page is written once and runs in each:
//   Chromium     puppeteer-core over the DevTools protocol, headless
//   Firefox      puppeteer-core over WebDriver BiDi, in an X server of its own (Xvfb): only a
//                shown window gets WebGL, from Mesa's software renderer
//   WebKitGTK    its WebDriver (WebKitWebDriver) over HTTP, driving its MiniBrowser in the
//                same kind of X server
//
//   const engine = await startEngine('firefox');
//   const browser = await engine.launch({ ratio: 1.5, webgl: false, touch: true });
//   const page = await browser.open(url, { width: 390, height: 844 });
//   await page.evaluate((a, b) => a + b, 1, 2);   // run in the page, the result as JSON
//   await page.screenshot();                      // PNG of the viewport, in device pixels
//   await page.resize(844, 390);                  // the viewport, in CSS pixels
//   await page.press('ArrowDown'); await page.type('Zorro');
//   await page.click('#reconnect'); await page.tap('#keys [aria-label="Up"]');
//   await page.focus('#reader'); await page.reload(); await page.paste('textarea', 'text');
//   await page.close(); await engine.close();
//
// cannot(engine, traits) says why an engine cannot have those traits, or a `window` of a size.
// launch's traits: `ratio` the device's pixel ratio, a real one the browser is started with
// (WebKitGTK: whole numbers only, by GDK_SCALE); `webgl` false starts the browser without it;
// `touch` a touch screen (not WebKitGTK); `javascript` false turns scripts off for the pages'
// own code (the tests' scripts still run); `emulatedRatio` (Chromium only) a ratio emulated by
// the DevTools protocol instead, which reports CSS pixels in a ResizeObserver's device-pixel box.
//
// The programs, when not where Debian puts them: CHROMIUM, FIREFOX, WEBKIT_WEBDRIVER,
// WEBKIT_BROWSER (MiniBrowser), XVFB.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(repo, 'web/package.json'));
const puppeteer = require('puppeteer-core');

const WAIT_MS = 20000;  // the most a window takes to take its new size on a loaded machine
const COMMAND_MS = 90000;  // the most a WebDriver command takes (a script may wait WAIT_MS a step)
const SCREEN = '4000x2600x24';  // the X server's screen: room for a large window at ratio 3

export const ENGINES = ['chromium', 'firefox', 'webkit'];

// What each engine can be asked for, and why not where it cannot.
// minWidth: the narrowest viewport, in CSS pixels, the browser's window can be given.
const ABILITIES = {
  chromium: { ratios: [1, 1.25, 1.5, 2, 3], touch: true, emulatedRatio: true, minWidth: 0 },
  firefox: { ratios: [1, 1.25, 1.5, 2, 3], touch: true, emulatedRatio: false, minWidth: 0 },
  webkit: { ratios: [1, 2, 3], touch: false, emulatedRatio: false, minWidth: 447 },
};
const LIMITS = {
  webkit: {
    ratio: 'WebKitGTK scales by GDK_SCALE, whole numbers only',
    touch: 'WebKitGTK has no touch screen to emulate: no touch events, no coarse pointer',
    width: 'MiniBrowser\'s window is at least 447 CSS pixels wide, the width of its toolbar',
  },
  firefox: { emulatedRatio: 'only Chromium emulates a ratio over its DevTools protocol' },
  chromium: {},
};

// Why `engine` cannot do what `traits` ask, or null when it can.
export function cannot(engine, traits) {
  const can = ABILITIES[engine];
  const limits = LIMITS[engine];
  if (traits.ratio !== undefined && !can.ratios.includes(traits.ratio))
    return limits.ratio ?? `no pixel ratio ${traits.ratio} in ${engine}`;
  if (traits.touch && !can.touch) return limits.touch;
  if (traits.window && traits.window.width < can.minWidth) return limits.width;
  if (traits.emulatedRatio !== undefined && !can.emulatedRatio)
    return limits.emulatedRatio ?? 'only Chromium emulates a ratio over its DevTools protocol';
  return null;
}

const program = (variable, fallback) => process.env[variable] || fallback;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback port nobody listens on, for a server or a driver to take.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
    probe.on('error', reject);
  });
}

// ---- The X server ----

// An Xvfb of its own on a display number it picks itself (-displayfd), ended with the engine.
async function startX(owned) {
  const xvfb = spawn(program('XVFB', '/usr/bin/Xvfb'),
    ['-displayfd', '3', '-screen', '0', SCREEN, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  owned.push(xvfb);
  let errors = '';
  xvfb.stderr.on('data', (chunk) => { errors += chunk; });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    xvfb.stdio[3].on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
  });
  return display;
}

// ---- A page's script ----

// `fn` (a function, or its source) called in the page with `args`, its result awaited.
const callSource = (fn, args) => `(${fn})(...${JSON.stringify(args)})`;

// Waits until the viewport is `width` x `height` CSS pixels, resizing the window by `setOuter`
// (outer width, outer height) from what the window's frame takes: the toolbar, the borders.
async function resizeWindow(page, width, height, setOuter) {
  const size = () => page.evaluate(() => [innerWidth, innerHeight, outerWidth, outerHeight]);
  const end = Date.now() + WAIT_MS;
  let [w, h, outerW, outerH] = await size();
  while (w !== width || h !== height) {
    await setOuter(width + outerW - w, height + outerH - h);
    const asked = [width + outerW - w, height + outerH - h];
    for (;;) {
      await sleep(20);
      [w, h, outerW, outerH] = await size();
      if ((w === width && h === height) || (outerW === asked[0] && outerH === asked[1])) break;
      if (Date.now() > end) throw new Error(`the window is ${w} x ${h}, not ${width} x ${height}`);
    }
    if (Date.now() > end) throw new Error(`the window is ${w} x ${h}, not ${width} x ${height}`);
  }
}

// Waits until the page's viewport is `width` x `height` CSS pixels.
async function viewportIs(page, width, height) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const [w, h] = await page.evaluate(() => [innerWidth, innerHeight]);
    if (w === width && h === height) return;
    if (Date.now() > end) throw new Error(`the viewport is ${w} x ${h}, not ${width} x ${height}`);
    await sleep(20);
  }
}

// Pastes `text` into the element at `selector` as a paste event that carries it, as a
// browser's Paste does.
function pasteEvent(page, selector, text) {
  return page.evaluate((selector, text) => {
    const clipboardData = new DataTransfer();
    clipboardData.setData('text/plain', text);
    document.querySelector(selector)
      .dispatchEvent(new ClipboardEvent('paste', { clipboardData, bubbles: true, cancelable: true }));
  }, selector, text);
}

// ---- Chromium and Firefox, by puppeteer-core ----

class PuppeteerPage {
  constructor(page, resize, throughClipboard = false) {
    this.raw = page;  // for what one engine alone can do
    this.resizeTo = resize;
    this.throughClipboard = throughClipboard;
  }

  // Firefox leaves a made-up paste event's data empty: there the text goes through the
  // clipboard, copied from a field of its own with Ctrl+C and pasted with Shift+Insert, as a
  // visitor pastes into a terminal (xterm.js takes Ctrl+V for the terminal's own ^V).
  async paste(selector, text) {
    if (!this.throughClipboard) return pasteEvent(this, selector, text);
    const chord = async (modifier, key) => {
      await this.raw.keyboard.down(modifier);
      await this.raw.keyboard.press(key);
      await this.raw.keyboard.up(modifier);
    };
    await this.evaluate((text) => {
      const source = document.createElement('textarea');
      source.id = 'clipboard-source';
      source.value = text;
      document.body.append(source);
      source.select();
    }, text);
    await chord('Control', 'KeyC');
    await this.evaluate((selector) => {
      document.getElementById('clipboard-source').remove();
      document.querySelector(selector).focus();
    }, selector);
    await chord('Shift', 'Insert');
  }

  evaluate(fn, ...args) { return this.raw.evaluate(callSource(fn, args)); }

  // The viewport as the browser draws it, in its device pixels: over the DevTools protocol
  // itself in Chromium, where puppeteer's own would scale an emulated ratio's down to CSS pixels.
  async screenshot() {
    if (this.cdp) return Buffer.from((await this.cdp.send('Page.captureScreenshot', { format: 'png' })).data, 'base64');
    return Buffer.from(await this.raw.screenshot({ type: 'png' }));
  }

  resize(width, height) { return this.resizeTo(this, width, height); }

  press(key) { return this.raw.keyboard.press(key); }

  type(text) { return this.raw.keyboard.type(text); }

  click(selector) { return this.raw.click(selector); }

  focus(selector) { return this.raw.focus(selector); }

  async reload() { await this.raw.reload(); }

  async tap(selector) {
    const b = await (await this.raw.$(selector)).boundingBox();
    await this.raw.touchscreen.tap(b.x + b.width / 2, b.y + b.height / 2);
  }

  close() { return this.raw.close(); }
}

// Chromium headless: the viewport set by the DevTools protocol's metrics with the device's own
// ratio kept (deviceScaleFactor 0), as a window would be resized; headless windows themselves
// neither go below about 500 CSS pixels wide nor land on a whole number of CSS pixels at
// every ratio.
async function launchChromium(traits, owned) {
  const args = [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=800,600',
    // SwiftShader gives WebGL2 without a GPU, so the page draws with the renderer a
    // visitor's browser uses.
    ...(traits.webgl === false ? ['--disable-3d-apis'] : ['--use-angle=swiftshader', '--enable-unsafe-swiftshader']),
    ...(traits.ratio !== undefined ? [`--force-device-scale-factor=${traits.ratio}`] : [])];
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'darerod-chromium-'));
  const b = await puppeteer.launch({
    executablePath: program('CHROMIUM', '/usr/bin/chromium'),
    headless: true, defaultViewport: null, userDataDir, args,
  });
  owned.push({ close: async () => { await b.close(); fs.rmSync(userDataDir, { recursive: true, force: true }); } });
  const setSize = (p, width, height) => {
    const emulated = traits.emulatedRatio !== undefined;
    return p.cdp.send('Emulation.setDeviceMetricsOverride', { width, height,
      deviceScaleFactor: emulated ? traits.emulatedRatio : 0, mobile: emulated && !!traits.touch });
  };
  const resize = async (p, width, height) => {
    await setSize(p, width, height);
    await viewportIs(p, width, height);
  };
  return {
    async open(url, size) {
      const raw = await b.newPage();
      const p = new PuppeteerPage(raw, resize);
      p.cdp = await raw.createCDPSession();
      if (traits.javascript === false) await raw.setJavaScriptEnabled(false);
      if (traits.touch) await p.cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
      // A mobile viewport takes its width from the page's meta viewport: set before the page
      // loads, it is the size asked for once the page has.
      if (size) await setSize(p, size.width, size.height);
      if (url) await raw.goto(url);
      if (size) await viewportIs(p, size.width, size.height);
      return p;
    },
    close: () => b.close(),
  };
}

// Firefox shown in the X server (headless it has no WebGL here): the ratio, the touch screen
// and WebGL as the browser's preferences, the viewport by BiDi's.
async function launchFirefox(traits, owned, display) {
  const prefs = {
    'layout.css.devPixelsPerPx': String(traits.ratio ?? 1),
    'webgl.disabled': traits.webgl === false,
    'javascript.enabled': traits.javascript !== false,
    'browser.shell.checkDefaultBrowser': false,
    'app.update.enabled': false,
    'datareporting.policy.dataSubmissionEnabled': false,
  };
  if (traits.touch) {
    // A touch screen and nothing else: coarse pointer, touch points, touch events.
    Object.assign(prefs, { 'ui.primaryPointerCapabilities': 1, 'ui.allPointerCapabilities': 1,
      'dom.maxtouchpoints.testing.value': 5, 'dom.w3c_touch_events.enabled': 1 });
  }
  const b = await puppeteer.launch({
    browser: 'firefox', executablePath: program('FIREFOX', '/usr/bin/firefox-esr'),
    headless: false, defaultViewport: null, extraPrefsFirefox: prefs,
    env: { ...process.env, DISPLAY: display, MOZ_HEADLESS: '' },
  });
  owned.push(b);
  const resize = async (p, width, height) => {
    await p.raw.setViewport({ width, height });
    await viewportIs(p, width, height);
  };
  return {
    async open(url, size) {
      const raw = await b.newPage();
      const p = new PuppeteerPage(raw, resize, true);
      if (size) await p.resize(size.width, size.height);
      if (url) await raw.goto(url);
      return p;
    },
    close: () => b.close(),
  };
}

// ---- WebKitGTK, by its WebDriver ----

// The WebDriver's keys for the keys the tests press, by KeyboardEvent.key.
const WEBDRIVER_KEYS = {
  Enter: '\uE007', ArrowDown: '\uE015', ArrowUp: '\uE013', ArrowLeft: '\uE012', ArrowRight: '\uE014',
  Escape: '\uE00C', Backspace: '\uE003', Tab: '\uE004',
};
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

class WebDriverPage {
  constructor(base, session, ended) {
    this.base = base;
    this.session = session;
    this.ended = ended;  // ends the page's driver
  }

  async command(method, where, body) {
    const response = await fetch(`${this.base}/session/${this.session}${where}`, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(COMMAND_MS),
    }).catch((e) => { throw new Error(`WebDriver ${method} ${where}: ${e.message} (${e.cause?.message ?? 'no cause'})`); });
    const answer = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${where}: ${answer.value?.error}: ${answer.value?.message}`);
    return answer.value;
  }

  async evaluate(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => ${callSource(fn, args)})
        .then((value) => done({ value }), (e) => done({ error: String(e && e.stack || e) }));`;
    const { value, error } = await this.command('POST', '/execute/async', { script, args: [] });
    if (error !== undefined) throw new Error(`in the page: ${error}`);
    return value;
  }

  async screenshot() {
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  resize(width, height) {
    return resizeWindow(this, width, height, (w, h) => this.command('POST', '/window/rect', { width: w, height: h }));
  }

  keys(values) {
    const actions = values.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    return this.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  press(key) { return this.keys([WEBDRIVER_KEYS[key] ?? key]); }

  type(text) { return this.keys([...text]); }

  async click(selector) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: selector });
    await this.command('POST', `/element/${found[ELEMENT]}/click`, {});
  }

  tap() { throw new Error(LIMITS.webkit.touch); }

  paste(selector, text) { return pasteEvent(this, selector, text); }

  focus(selector) { return this.evaluate((selector) => document.querySelector(selector).focus(), selector); }

  reload() { return this.command('POST', '/refresh', {}); }

  // The session's end closes its browser, and so the page's connections.
  async close() {
    await this.command('DELETE', '');
    await this.ended();
  }
}

// A WebKitWebDriver for each page, its environment giving the ratio (the driver holds one
// session at a time), and each session a MiniBrowser of its own.
async function launchWebKit(traits, owned, display) {
  const browserArgs = ['--automation'];
  if (traits.webgl === false) browserArgs.push('--enable-webgl=false');
  if (traits.javascript === false) browserArgs.push('--enable-javascript=false');
  const drivers = [];
  const pages = [];  // the open ones
  const endDriver = async (driver) => {
    if (driver.exitCode !== null || driver.signalCode !== null) return;
    const ended = new Promise((resolve) => driver.on('exit', resolve));
    driver.kill('SIGTERM');
    await ended;
  };
  return {
    async open(url, size) {
      const port = await freePort();
      // WebKitGTK's renderer by DMA-BUF crashes its web process from time to time in an X
      // server without a GPU: the shared-memory one instead.
      const driver = spawn(program('WEBKIT_WEBDRIVER', '/usr/bin/WebKitWebDriver'), [`--port=${port}`], {
        env: { ...process.env, DISPLAY: display, GDK_SCALE: String(traits.ratio ?? 1), GDK_DPI_SCALE: '1',
          WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      owned.push(driver);
      drivers.push(driver);
      const base = `http://127.0.0.1:${port}`;
      const end = Date.now() + WAIT_MS;
      for (;;) {
        try {
          if ((await fetch(`${base}/status`)).ok) break;
        } catch {
          // not listening yet
        }
        if (Date.now() > end) throw new Error('WebKitWebDriver does not answer');
        await sleep(50);
      }
      const response = await fetch(`${base}/session`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {
          binary: program('WEBKIT_BROWSER', '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'),
          args: browserArgs } } } }),
      });
      const answer = await response.json();
      if (!response.ok) throw new Error(`WebKitWebDriver: no session: ${JSON.stringify(answer)}`);
      const p = new WebDriverPage(base, answer.value.sessionId, () => {
        pages.splice(pages.indexOf(p), 1);
        return endDriver(driver);
      });
      pages.push(p);
      await p.command('POST', '/timeouts', { script: WAIT_MS * 3, pageLoad: WAIT_MS });
      if (size) await p.resize(size.width, size.height);
      if (url) await p.command('POST', '/url', { url });
      return p;
    },
    // Each session ended first, which closes its browser: a driver ended alone leaves its
    // browser running, and the browser its connections.
    async close() {
      for (const p of [...pages]) await p.close().catch(() => {});
      for (const driver of drivers) await endDriver(driver);
    },
  };
}

// ---- The engine ----

export async function startEngine(name) {
  if (!ENGINES.includes(name)) throw new Error(`no engine '${name}': ${ENGINES.join(', ')}`);
  const owned = [];  // what to end at the close, last first
  const display = name === 'chromium' ? null : await startX(owned);
  const launchers = { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit };
  return {
    name,
    cannot: (traits) => cannot(name, traits),
    async launch(traits = {}) {
      const why = cannot(name, traits);
      if (why !== null) throw new Error(why);
      return launchers[name](traits, owned, display);
    },
    async close() {
      for (const thing of owned.reverse()) {
        if (typeof thing.close === 'function') {
          await thing.close().catch(() => {});
        } else if (thing.exitCode === null && thing.signalCode === null) {
          const ended = new Promise((resolve) => thing.on('exit', resolve));
          thing.kill('SIGTERM');
          await ended;
        }
      }
    },
  };
}
