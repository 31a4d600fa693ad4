// What the page tests share: a local server for desktop/src, Debian's Chromium, the native-side
// stand-in, and the screenshots kept as test artefacts.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = resolve(here, '../../..');
export const PAGES_DIR = join(SOURCE_DIR, 'desktop/src');
export const ARTIFACTS_DIR = process.env.TESSARON_ARTIFACTS_DIR || join(SOURCE_DIR, 'build/artifacts/pages');
const STAND_IN = readFileSync(join(here, 'bridge-stand-in.js'), 'utf8');
// Watches the page's policy before any other script runs.
const WATCHER = `window.__violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push(event.violatedDirective + ' ' + event.blockedURI);
});`;

function sha256(text) {
    return createHash('sha256').update(text, 'utf8').digest('base64');
}

export const CHROMIUM_ARGS = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// The two windows' inner sizes.
export const WINDOW_SIZES = {
    wizard: { width: 560, height: 680 },
    pair: { width: 560, height: 720 },
};

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// Serves the four page files, nothing else, on 127.0.0.1 at an ephemeral port. As the program does,
// the policy of index.html names the two scripts injected before the page's own (here the watcher
// and the stand-in) by their SHA-256 digests.
export async function startPageServer() {
    const server = createServer((request, response) => {
        const name = new URL(request.url, 'http://127.0.0.1').pathname.replace(/^\//, '') || 'index.html';
        if (!['index.html', 'main.js', 'i18n.js', 'style.css'].includes(name)) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'content-type': TYPES[extname(name)], 'cache-control': 'no-store' });
        let content = readFileSync(join(PAGES_DIR, name), 'utf8');
        if (name === 'index.html') {
            content = content.replace('@BRIDGE_HASH_1@', sha256(WATCHER)).replace('@BRIDGE_HASH_2@', sha256(STAND_IN));
        }
        response.end(content);
    });
    await new Promise((done) => server.listen(0, '127.0.0.1', done));
    return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => new Promise((done) => server.close(done)) };
}

export async function launchBrowser() {
    // playwright-core makes a fresh temporary profile (--user-data-dir) for every launch.
    return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// A PairingInfo as the native side answers it, with a real QR code of its payload.
export function pairingInfo(index, serverName = 'Wohnzimmer-PC') {
    const payload = {
        v: 1,
        name: serverName,
        fp: 'fp' + String(index).padStart(41, '0'),
        token: 'token-' + index,
        hints: ['192.0.2.10:8737'],
    };
    const payloadJson = JSON.stringify(payload);
    const svg = execFileSync('qrencode', ['-t', 'SVG', '-l', 'M', '-m', '2', '-o', '-', payloadJson], { encoding: 'utf8' });
    return { svg, payload_json: payloadJson, server_name: serverName, port: 8737, hints: payload.hints, fingerprint: payload.fp };
}

// Opens the page in a window of the label's size with the stand-in answering as in `setup`
// ({ label, answers, codes }); `options.clock` installs the fake clock before the page loads.
export async function openPage(browser, server, setup, options = {}) {
    const size = WINDOW_SIZES[setup.label === 'wizard' ? 'wizard' : 'pair'];
    const context = await browser.newContext({
        viewport: size,
        timezoneId: 'Europe/Berlin',
        locale: 'en-US',
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push('page error: ' + error.message));
    page.on('console', (message) => {
        if (message.type() === 'error' || message.type() === 'warning') {
            problems.push(`console ${message.type()}: ${message.text()}`);
        }
    });
    page.on('requestfailed', (request) => problems.push('request failed: ' + request.url()));
    if (options.clock) {
        // Paused: the page's timers run only as far as the test moves the clock, however long
        // the page takes to load.
        await page.clock.install({ time: new Date('2026-02-26T12:00:00Z') });
        await page.clock.pauseAt(new Date('2026-02-26T12:00:01Z'));
    }
    await page.addInitScript((value) => {
        window.__standInSetup = value;
    }, setup);
    await page.addInitScript({ content: WATCHER });
    await page.addInitScript({ content: STAND_IN });
    await page.goto(server.url + (options.fragment || ''));
    return {
        page,
        context,
        problems,
        calls: () => page.evaluate(() => window.__standIn.calls),
        commands: async () => (await page.evaluate(() => window.__standIn.calls)).map((c) => c.command),
        emit: (event, payload) => page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]),
        setAnswer: (command, answer) => page.evaluate(([c, a]) => { window.__standIn.answers[c] = a; }, [command, answer]),
        settle: (command, answer) => page.evaluate(([c, a]) => window.__standIn.settle(c, a), [command, answer]),
        violations: () => page.evaluate(() => window.__violations),
        close: () => context.close(),
    };
}

export async function screenshot(page, name) {
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const path = join(ARTIFACTS_DIR, name + '.png');
    await page.screenshot({ path, fullPage: true });
    return path;
}

// The payload that zbarimg reads from a picture, or null when it finds no code.
export function decodeQr(path) {
    try {
        return execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', path], { encoding: 'utf8' });
    } catch {
        return null;
    }
}
