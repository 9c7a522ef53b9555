// Shared set-up for the browser tests: the page server, Chromium, offline copies
// of the CDN scripts and screenshot artifacts.

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');

export const artifactsDir =
    process.env.VELMORA_BROWSER_ARTIFACTS ?? path.join(repoRoot, 'build', 'browser-artifacts');

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1366, height: 900 };

// The machines have no internet: the CDN scripts come from the npm packages.
const cdnCopies = [
    { match: /htmx\.org/, file: 'node_modules/htmx.org/dist/htmx.min.js' },
    { match: /@alpinejs\/persist/, file: 'node_modules/@alpinejs/persist/dist/cdn.min.js' },
    { match: /@alpinejs\/focus/, file: 'node_modules/@alpinejs/focus/dist/cdn.min.js' },
    { match: /alpinejs/, file: 'node_modules/alpinejs/dist/cdn.min.js' },
];
const cdnBodies = new Map(cdnCopies.map((c) => [c.file, fs.readFileSync(path.join(repoRoot, c.file))]));

function serverBinary() {
    const bin = process.env.VELMORA_BROWSER_SERVER;
    if (!bin) throw new Error('VELMORA_BROWSER_SERVER is not set (run the tests through ctest)');
    return bin;
}

// Starts the page server on an ephemeral loopback port and waits for its address.
export async function startServer({ env = {} } = {}) {
    const child = spawn(serverBinary(), [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => {
        stderr += d;
    });
    const base = await new Promise((resolve, reject) => {
        let out = '';
        const timer = setTimeout(() => reject(new Error(`page server did not start in 15 s: ${stderr}`)), 15000);
        child.stdout.on('data', (d) => {
            out += d;
            const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
            if (m) {
                clearTimeout(timer);
                resolve(m[1]);
            }
        });
        child.once('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`page server exited with ${code} before listening: ${stderr}`));
        });
    });
    return {
        base,
        pid: child.pid,
        stderr: () => stderr,
        async stop() {
            if (child.exitCode !== null || child.signalCode !== null) return;
            const exited = once(child, 'exit');
            process.kill(child.pid, 'SIGTERM');
            const timer = setTimeout(() => {
                if (child.exitCode === null) process.kill(child.pid, 'SIGKILL');
            }, 5000);
            await exited;
            clearTimeout(timer);
        },
    };
}

function chromiumPath() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const name of ['chromium', 'chromium-browser']) {
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
        } catch {
            // try the next name
        }
    }
    return '/usr/bin/chromium';
}

export async function launchBrowser() {
    return chromium.launch({
        executablePath: chromiumPath(),
        args: [
            '--headless',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

// A fresh browser context whose requests never leave the machine: loopback goes
// to the page server, the CDN scripts are answered from node_modules, everything
// else (the web font) is aborted. `requests` records every URL asked for;
// `violations(page)` lists what the page's Content-Security-Policy refused.
export async function newContext(
    browser,
    base,
    { viewport = DESKTOP, colorScheme = 'light', theme, javaScriptEnabled = true } = {},
) {
    const context = await browser.newContext({ viewport, colorScheme, javaScriptEnabled });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    context.requests = [];
    context.consoleMessages = [];
    await context.addInitScript(() => {
        window.__cspViolations = [];
        document.addEventListener('securitypolicyviolation', (e) => {
            window.__cspViolations.push(`${e.effectiveDirective} refused ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`);
        });
    });
    context.violations = async (page) => {
        const seen = await page.evaluate(() => window.__cspViolations ?? []);
        const logged = context.consoleMessages.filter((m) => /Content Security Policy/i.test(m));
        return [...seen, ...logged];
    };
    await context.route('**/*', (route) => {
        const url = new URL(route.request().url());
        context.requests.push(url.href);
        if (url.hostname === '127.0.0.1') return route.fallback();
        const copy = cdnCopies.find((c) => c.match.test(url.href));
        if (copy) {
            return route.fulfill({
                status: 200,
                contentType: 'application/javascript; charset=utf-8',
                headers: { 'Access-Control-Allow-Origin': '*' },
                body: cdnBodies.get(copy.file),
            });
        }
        return route.abort();
    });
    if (theme !== undefined) {
        // Stored once per tab, so that a later choice in the page survives reloads.
        await context.addInitScript((t) => {
            if (location.protocol !== 'http:') return;
            if (!sessionStorage.getItem('velmora-test-theme-set')) {
                localStorage.setItem('theme', t);
                sessionStorage.setItem('velmora-test-theme-set', '1');
            }
        }, theme);
    }
    context.on('page', (page) => watchConsole(context, page));
    return context;
}

function watchConsole(context, page) {
    page.on('console', (msg) => context.consoleMessages.push(`${msg.type()}: ${msg.text()}`));
    page.on('pageerror', (err) => context.consoleMessages.push(`pageerror: ${err.message}`));
}

// Puts the page's timers (setTimeout, animation frames, performance.now, Date) on Playwright's
// clock, stopped, before the page loads: toast lifetimes, debounces and time-outs then move only
// when the test runs the clock, so a busy machine can neither stretch nor shorten them. The
// clock belongs to the whole context. Call it before the first navigation.
export async function stopClock(page) {
    const start = Date.parse('2026-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    // Far enough ahead that it cannot have passed, however slowly this runs; nothing is due yet.
    await page.clock.pauseAt(start + 3600 * 1000);
}

// Lets the page's Alpine transitions (at most 400 ms) run on a stopped clock.
export const settle = (page) => page.clock.runFor(500);

// Opens `pathname` and waits until Alpine has started on the body; `stoppedClock` first puts
// the page on a stopped clock (see stopClock).
export async function openPage(context, base, pathname, { stoppedClock = false } = {}) {
    const page = await context.newPage();
    if (stoppedClock) await stopClock(page);
    const response = await page.goto(base + pathname);
    await waitForAlpine(page);
    return { page, response };
}

export async function waitForAlpine(page) {
    await page.waitForFunction(() => window.Alpine !== undefined && document.body._x_dataStack !== undefined, null, {
        timeout: 10000,
    });
}

// The Alpine state bound to the body (bodyData).
export async function bodyState(page) {
    return page.evaluate(() => JSON.parse(JSON.stringify(Alpine.$data(document.body))));
}

// Whole pages by default; overlays are fixed to the viewport, so shoot those without fullPage.
export async function screenshot(page, name, { fullPage = true } = {}) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    await page.screenshot({ path: file, fullPage });
    return file;
}

// One page server and one browser for a test file; close() stops both.
export async function startSite(options = {}) {
    const server = await startServer(options);
    let browser;
    try {
        browser = await launchBrowser();
    } catch (err) {
        await server.stop();
        throw err;
    }
    return {
        server,
        browser,
        base: server.base,
        async close() {
            await browser.close();
            await server.stop();
        },
    };
}

// A fresh browser context on the site's /test page.
export async function openTestPage(site, options) {
    const context = await newContext(site.browser, site.base);
    const { page } = await openPage(context, site.base, '/test', options);
    return { context, page };
}

// Fills and submits the /test page's notification form.
export async function sendNotification(page, type, title, message) {
    await page.selectOption('select[name="type"]', type);
    await page.fill('input[name="title"]', title);
    await page.fill('input[name="message"]', message);
    await page.getByRole('button', { name: 'Send Notification' }).click();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
