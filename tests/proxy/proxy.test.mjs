// The README's reverse proxy, as pasted: contrib/nginx/darerod.conf (the file the README shows)
// in Debian's nginx, with a self-signed certificate, serving the page's files itself from the
// page as `cmake --install` installs it, in front of darerod's sessions as `./dev serve --web`
// serves them; headless Chromium over HTTPS. nginx's log shows where each answer came from:
// every file from nginx (the gzip copy to a browser that takes gzip), only the session from
// darerod. The page loads and shows the menu through the proxy, tabs from one address up to
// the session limit all load every file and connect, and one more still loads its files while
// only its session is refused; a handful of addresses at their limit leave room for the next
// visitor, and the sessions in all stay under what darerod-web.socket takes from the proxy.
// Nothing of the system's nginx is touched: it runs as this user's process with a prefix of
// its own.
//   DAREROD_PROGRAM     the darerod binary to serve
//   DAREROD_BUILD_DIR   its build tree, installed with CMAKE (default cmake) for the page
//   CHROMIUM            the browser (default /usr/bin/chromium)
//   NGINX               the proxy (default /usr/sbin/nginx)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const repo = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../..');
const require = createRequire(path.join(repo, 'web/package.json'));
const puppeteer = require('puppeteer-core');

const program = process.env.DAREROD_PROGRAM;
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const nginxProgram = process.env.NGINX ?? '/usr/sbin/nginx';

const buildDir = process.env.DAREROD_BUILD_DIR;
const cmake = process.env.CMAKE ?? 'cmake';

const WAIT_MS = 15000;  // the most one step may take on a loaded machine
const RECIPE = fs.readFileSync(path.join(repo, 'contrib/nginx/darerod.conf'), 'utf8');
const SESSIONS = Number(RECIPE.match(/limit_conn darerod_sessions (\d+);/)?.[1]);
const ALL_SESSIONS = Number(RECIPE.match(/limit_conn darerod_all_sessions (\d+);/)?.[1]);
const INSTALLED_ROOT = RECIPE.match(/^ *root (\S+);/m)?.[1];
const SOCKET_UNIT = fs.readFileSync(path.join(repo, 'contrib/systemd/darerod-web.socket'), 'utf8');
const PER_SOURCE = Number(SOCKET_UNIT.match(/^MaxConnectionsPerSource=(\d+)$/m)?.[1]);

let dir;       // the run's own folder: certificate, nginx's prefix, the reports
let server;    // web/serve, in a process group of its own
let nginx;     // nginx's master, in the foreground
let browser;
let address;   // https://127.0.0.1:PORT/, through nginx
let certificate;
let root;      // the installed page, which nginx serves
let darerodAt; // 127.0.0.1:PORT, where darerod listens

// ---- Setting up ----

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    }).on('error', reject);
  });
}

function run(command, args) {
  const done = spawnSync(command, args, { cwd: dir, encoding: 'utf8' });
  assert.equal(done.status, 0, `${command} ${args.join(' ')}: ${done.stderr}`);
}

// A certificate for 127.0.0.1, valid for a day. Chromium trusts it by its public key's hash
// alone, so the TLS it speaks is checked as a visitor's browser checks it.
function makeCertificate() {
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', 'key.pem', '-out', 'cert.pem', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1']);
  certificate = fs.readFileSync(path.join(dir, 'cert.pem'));
  const spki = new crypto.X509Certificate(certificate).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

// The page as a sysop installs it: `cmake --install` of the build, under a prefix of ours.
function installPage() {
  const prefix = path.join(dir, 'prefix');
  run(cmake, ['--install', buildDir, '--prefix', prefix]);
  root = path.join(prefix, path.relative('/usr/local', INSTALLED_ROOT));
  assert.ok(fs.existsSync(path.join(root, 'xterm/xterm.js.gz')), `the page and its copies in ${root}`);
}

// The recipe with only what the README says to change: the port nginx listens on (a user's
// own process cannot take 443), the certificate's paths, the installed page's root, and
// darerod's port where it differs.
function recipeFor(port, darerodPort) {
  const text = RECIPE
    .replace('listen 443 ssl;', `listen 127.0.0.1:${port} ssl;`)
    .replace(/ssl_certificate +\S+;/, `ssl_certificate ${dir}/cert.pem;`)
    .replace(/ssl_certificate_key +\S+;/, `ssl_certificate_key ${dir}/key.pem;`)
    .replace(`root ${INSTALLED_ROOT};`, `root ${root};`)
    .replaceAll('http://127.0.0.1:8023;', `http://127.0.0.1:${darerodPort};`);
  assert.notEqual(text, RECIPE);
  return text;
}

// nginx.conf as Debian's keeps it, cut to what a run of its own needs: the recipe goes in
// conf.d and is read inside the http block. Its log says of each answer where it came from
// (darerod's address, or "-" for nginx's own) and how it was coded.
function mainConfig() {
  const own = (name) => path.join(dir, name);
  return `daemon off;
worker_processes 1;
pid ${own('nginx.pid')};
error_log ${own('error.log')};
events { worker_connections 256; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    log_format origin '$uri $status $upstream_addr $sent_http_content_encoding';
    access_log ${own('access.log')} origin;
    client_body_temp_path ${own('body')};
    proxy_temp_path ${own('proxy')};
    fastcgi_temp_path ${own('fastcgi')};
    uwsgi_temp_path ${own('uwsgi')};
    scgi_temp_path ${own('scgi')};
    include ${own('conf.d')}/*.conf;
}
`;
}

function startServer(port) {
  fs.mkdirSync(path.join(dir, 'reports'));
  server = spawn(path.join(repo, 'web/serve'), [program, String(port), path.join(dir, 'site')],
    { cwd: path.join(dir, 'reports'), detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      if (/open http:\/\/\S+ in a browser/.test(out)) resolve();
    });
    server.on('exit', (code) => reject(new Error(`web/serve ended (${code}): ${out}`)));
  });
}

async function startNginx(port, darerodPort) {
  fs.mkdirSync(path.join(dir, 'conf.d'));
  fs.writeFileSync(path.join(dir, 'conf.d/darerod.conf'), recipeFor(port, darerodPort));
  fs.writeFileSync(path.join(dir, 'nginx.conf'), mainConfig());
  // nginx reads NGINX in its environment as sockets handed down to it: not ours to give.
  const { NGINX: _, ...env } = process.env;
  const check = spawnSync(nginxProgram, ['-t', '-p', dir, '-c', path.join(dir, 'nginx.conf')], { encoding: 'utf8', env });
  assert.equal(check.status, 0, `nginx -t: ${check.stderr}`);
  nginx = spawn(nginxProgram, ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: ['ignore', 'ignore', 'inherit'], env });
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const up = await new Promise((resolve) => {
      const probe = net.connect(port, '127.0.0.1', () => { probe.destroy(); resolve(true); });
      probe.on('error', () => resolve(false));
    });
    if (up) return;
    assert.ok(nginx.exitCode === null && Date.now() < end, 'nginx listens');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---- A tab ----

// A tab on the page: every response it had and every request that failed.
async function openTab() {
  const page = await browser.newPage();
  const tab = { page, responses: [], failures: [] };
  page.on('response', (r) => tab.responses.push({ path: new URL(r.url()).pathname, status: r.status() }));
  page.on('requestfailed', (r) => tab.failures.push(`${r.url()}: ${r.failure()?.errorText}`));
  await page.goto(address);
  return tab;
}

// The text of row y (1-25) of the tab's terminal, from xterm.js's buffer.
function rowText(tab, y) {
  return tab.page.evaluate(async (y) => {
    const { terminal } = await import('./darerod.js');
    return terminal.buffer.active.getLine(y - 1).translateToString();
  }, y);
}

async function showsMenu(tab) {
  const end = Date.now() + WAIT_MS;
  while (!(await rowText(tab, 11)).includes('Apply (Artist)')) {
    assert.ok(Date.now() < end, 'the menu shows: its first entry on row 11');
    await new Promise((r) => setTimeout(r, 50));
  }
}

function assertFilesLoaded(tab) {
  assert.deepEqual(tab.failures, [], 'no request failed');
  const refused = tab.responses.filter((r) => r.status >= 400);
  assert.deepEqual(refused, [], 'every file came');
  const paths = tab.responses.map((r) => r.path);
  for (const file of ['/', '/telnet.js', '/darerod.js', '/xterm/xterm.js'])
    assert.ok(paths.includes(file), `${file} was loaded (${paths.join(' ')})`);
}

// A WebSocket upgrade through the proxy, as a browser asks for one: the status it gets.
function upgradeStatus() {
  return new Promise((resolve, reject) => {
    const request = https.request(new URL('websocket', address), {
      ca: certificate,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'),
        'Sec-WebSocket-Protocol': 'binary',
      },
    });
    request.on('upgrade', (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.on('response', (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', reject);
    request.end();
  });
}

// A WebSocket upgrade through the proxy from a loopback address of our choice, kept open: the
// status and, for a 101, the socket (its session runs until it is destroyed).
function openSession(localAddress) {
  return new Promise((resolve, reject) => {
    const request = https.request(new URL('websocket', address), {
      ca: certificate,
      localAddress,
      agent: false,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'),
      },
    });
    request.on('upgrade', (response, socket) => resolve({ status: response.statusCode, socket }));
    request.on('response', (response) => { response.resume(); resolve({ status: response.statusCode }); });
    request.on('error', reject);
    request.end();
  });
}

// One file through the proxy, with or without Accept-Encoding: gzip; its body undecoded.
function fetchFile(file, gzip) {
  return new Promise((resolve, reject) => {
    const request = https.get(new URL(file, address), {
      ca: certificate,
      agent: false,
      headers: gzip ? { 'Accept-Encoding': 'gzip' } : {},
    }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
  });
}

// nginx's log, one { uri, status, upstream, encoding } an answer.
function answersLogged() {
  return fs.readFileSync(path.join(dir, 'access.log'), 'utf8').trim().split('\n').map((line) => {
    const [uri, status, upstream, encoding] = line.split(' ');
    return { uri, status: Number(status), upstream, encoding };
  });
}

// ---- The run ----

before(async () => {
  assert.ok(program, 'DAREROD_PROGRAM is set');
  assert.ok(buildDir, 'DAREROD_BUILD_DIR is set');
  assert.ok(SESSIONS >= 3, 'the recipe limits sessions per address, with room for several tabs');
  assert.ok(ALL_SESSIONS < PER_SOURCE,
    `the recipe's sessions in all (${ALL_SESSIONS}) stay under what the socket takes from the proxy (${PER_SOURCE})`);
  assert.ok(INSTALLED_ROOT, 'the recipe serves the files from the installed page');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'darerod-proxy-'));
  fs.chmodSync(dir, 0o755);  // nginx's workers run as nobody when the test runs as root
  const spki = makeCertificate();
  installPage();
  const darerodPort = await freePort();
  darerodAt = `127.0.0.1:${darerodPort}`;
  await startServer(darerodPort);
  const port = await freePort();
  await startNginx(port, darerodPort);
  address = `https://127.0.0.1:${port}/`;
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // No sandbox: tests run as root in CI. SwiftShader gives WebGL2 without a GPU.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      `--ignore-certificate-errors-spki-list=${spki}`],
  });
});

after(async () => {
  await browser?.close();
  if (nginx && nginx.exitCode === null) {
    const ended = new Promise((resolve) => nginx.on('exit', resolve));
    nginx.kill('SIGTERM');
    await ended;
  }
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.on('exit', resolve));
    process.kill(-server.pid, 'SIGTERM');
    await ended;
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the README shows contrib/nginx/darerod.conf as it is', () => {
  const readme = fs.readFileSync(path.join(repo, 'README.md'), 'utf8');
  assert.ok(readme.includes('```nginx\n' + RECIPE + '```\n'), 'the recipe in README.md, to the letter');
});

test(`tabs from one address up to the limit (${SESSIONS}) load every file and connect; one more gets its files, not a session`, async () => {
  const tabs = await Promise.all(Array.from({ length: SESSIONS }, openTab));
  for (const tab of tabs) {
    assertFilesLoaded(tab);
    await showsMenu(tab);
  }
  const extra = await openTab();
  assertFilesLoaded(extra);
  // Not a black page: the line under the terminal says the session did not come.
  await extra.page.waitForSelector('#status:not([hidden])', { timeout: WAIT_MS });
  assert.equal(await upgradeStatus(), 503, 'a session past the limit');
  // A closed tab gives its session back.
  await tabs[0].page.close();
  const end = Date.now() + WAIT_MS;
  while ((await upgradeStatus()) !== 101)
    assert.ok(Date.now() < end, 'a session once a tab is closed');
  for (const tab of [...tabs.slice(1), extra]) await tab.page.close();

  // Every file came from nginx, none from darerod; the browser took the scripts' gzip copies.
  const answers = answersLogged();
  const files = answers.filter((a) => a.uri !== '/websocket');
  // (A tab may take a file from the browser's own cache: at least the first tab's are there.)
  assert.ok(files.length >= 4, `the tabs' files are in nginx's log (${files.length})`);
  assert.deepEqual(files.filter((a) => a.upstream !== '-'), [], 'no file was passed on to darerod');
  for (const file of ['/telnet.js', '/darerod.js', '/xterm/xterm.js'])
    assert.ok(files.some((a) => a.uri === file && a.status === 200 && a.encoding === 'gzip'),
      `${file} went as its gzip copy`);
  const sessions = answers.filter((a) => a.uri === '/websocket' && a.status === 101);
  assert.ok(sessions.length >= SESSIONS, 'the sessions are in the log');
  assert.deepEqual(sessions.filter((a) => a.upstream !== darerodAt), [], 'every session came from darerod');
});

test('a file through the proxy is the installed file, or its gzip copy for a client that takes gzip', async () => {
  for (const file of ['/', '/xterm/xterm.js', '/xterm/xterm.css']) {
    const name = file === '/' ? 'index.html' : file.slice(1);
    const plain = await fetchFile(file, false);
    assert.equal(plain.status, 200, file);
    assert.equal(plain.headers['content-encoding'], undefined, `${file}: not coded unasked`);
    assert.ok(plain.body.equals(fs.readFileSync(path.join(root, name))), `${file}: the installed file`);
    const packed = await fetchFile(file, true);
    assert.equal(packed.headers['content-encoding'], 'gzip', file);
    assert.equal(packed.headers.vary, 'Accept-Encoding', file);
    assert.ok(packed.body.equals(fs.readFileSync(path.join(root, `${name}.gz`))), `${file}: its copy`);
    assert.match(packed.headers['content-type'], /^(text\/html|application\/javascript|text\/css)/, file);
  }
});

test(`a handful of addresses at their limit leave room for the next visitor; ${ALL_SESSIONS} sessions in all`, async () => {
  const held = [];
  try {
    // As many addresses as fit at their limit with one session to spare for a visitor.
    const handful = Math.floor((ALL_SESSIONS - 1) / SESSIONS);
    assert.ok(handful >= 5, `a handful of addresses (${handful}) fit`);
    for (let a = 0; a < handful; a++) {
      for (let i = 0; i < SESSIONS; i++) {
        const session = await openSession(`127.0.0.${2 + a}`);
        held.push(session);
        assert.equal(session.status, 101, `address ${a}, session ${i}`);
      }
    }
    const over = await openSession('127.0.0.2');
    held.push(over);
    assert.equal(over.status, 503, 'one more from an address at its limit');
    // The next visitor, from an address of its own, gets the page and a session.
    const tab = await openTab();
    assertFilesLoaded(tab);
    await showsMenu(tab);
    // Up to the limit in all, then 503 even from a fresh address.
    let next = 2 + handful;
    while (held.filter((h) => h.status === 101).length + 1 < ALL_SESSIONS) {
      const session = await openSession(`127.0.0.${next++}`);
      held.push(session);
      assert.equal(session.status, 101, 'under the limit in all');
    }
    const past = await openSession(`127.0.0.${next}`);
    held.push(past);
    assert.equal(past.status, 503, 'past the limit in all');
    await tab.page.close();
  } finally {
    for (const h of held) h.socket?.destroy();
  }
});
