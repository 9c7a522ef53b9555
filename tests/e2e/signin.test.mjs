// A visitor signs in through the pages in Chromium: the real velmora binary, the
// stand-in Discord and a database of its own on the PostgreSQL of scripts/test. The site
// runs as scripts/run starts it, hosting its libraries and font itself: nothing is asked
// of another host, and its Content-Security-Policy refuses nothing the pages do.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, newContext, waitForAlpine, screenshot, PHONE, DESKTOP } from '../browser/harness.mjs';

const velmoraBin = process.env.VELMORA_BIN;
const fakeBin = process.env.FAKE_DISCORD_BIN;

function need(name) {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set (run the tests through scripts/test)`);
    return v;
}

// A port free a moment ago, below the kernel's ephemeral range (above it when the range
// starts too low), so that no outgoing connection can take it before velmora binds it.
function freePort() {
    let [lo, hi] = [32768, 60999];
    try {
        [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    } catch {}
    const [from, to] = lo - 10000 >= 1000 ? [10000, lo - 1] : [hi + 1, 65535];
    const attempt = (left) => new Promise((resolve, reject) => {
        const port = from + Math.floor(Math.random() * (to - from + 1));
        const srv = net.createServer();
        srv.once('error', (err) => (left > 1 ? resolve(attempt(left - 1)) : reject(err)));
        srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(port)));
    });
    return attempt(200);
}

const db = {
    host: need('DB_HOST'),
    port: process.env.DB_PORT || '5432',
    user: need('DB_USER'),
    password: process.env.DB_PASSWORD || '',
    name: `velmora_browser_${process.pid}`,
};

function psql(sql) {
    execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c', sql], {
        env: {
            ...process.env,
            PGHOST: db.host,
            PGPORT: db.port,
            PGUSER: db.user,
            PGPASSWORD: db.password,
            PGDATABASE: need('DB_NAME'),
        },
        stdio: ['ignore', 'ignore', 'pipe'],
    });
}

// A child whose output is collected; waitFor resolves once `re` matches it.
function startChild(bin, args, env) {
    const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const waiters = [];
    const feed = (d) => {
        out += d;
        for (const w of waiters) w();
    };
    child.stdout.on('data', feed);
    child.stderr.on('data', feed);
    return {
        child,
        output: () => out,
        waitFor(re, ms) {
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(`${path.basename(bin)}: no ${re} in ${ms} ms:\n${out}`)), ms);
                const check = () => {
                    const m = out.match(re);
                    if (m) {
                        clearTimeout(timer);
                        resolve(m);
                    }
                };
                waiters.push(check);
                child.once('exit', (code) => {
                    clearTimeout(timer);
                    reject(new Error(`${path.basename(bin)} exited with ${code}:\n${out}`));
                });
                check();
            });
        },
        async stop(signal) {
            if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
            const exited = once(child, 'exit');
            process.kill(child.pid, signal);
            const timer = setTimeout(() => child.exitCode === null && process.kill(child.pid, 'SIGKILL'), 15000);
            const [code] = await exited;
            clearTimeout(timer);
            return code;
        },
    };
}

let dir, fake, velmora, browser, base;
let dbCreated = false;

before(async () => {
    if (!velmoraBin || !fakeBin) throw new Error('VELMORA_BIN and FAKE_DISCORD_BIN must be set (run through ctest)');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-browser-'));
    fs.writeFileSync(path.join(dir, '.env'), '');
    psql(`CREATE DATABASE ${db.name}`);
    dbCreated = true;

    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    fake = startChild(fakeBin, ['-listen', '127.0.0.1:0', '-client-id', 'browser-client', '-client-secret',
        'browser-secret', '-redirect-uri', `${base}/auth/callback`], {});
    const [, fakeURL] = await fake.waitFor(/^(http:\/\/127\.0\.0\.1:\d+)\n/, 15000);

    velmora = startChild(velmoraBin, ['-envfile', path.join(dir, '.env')], {
        PATH: process.env.PATH,
        NO_COLOR: '1',
        LOG_LEVEL: 'debug',
        ZORV_PORT: String(port),
        ZORVAUTH_SECRET_KEY: 'browser-secret-key',
        ZORVAUTH_TRUSTED_HOST: base,
        OAUTH_PRIVATE_KEY: 'browser-oauth-key',
        DISCORD_CLIENT_ID: 'browser-client',
        DISCORD_CLIENT_SECRET: 'browser-secret',
        DISCORD_REDIRECT_PATH: 'auth/callback',
        DISCORD_API_URL: fakeURL,
        DISCORD_WEB_URL: fakeURL,
        DB_HOST: db.host,
        DB_PORT: db.port,
        DB_USER: db.user,
        DB_PASSWORD: db.password,
        DB_NAME: db.name,
        DB_SSL: process.env.DB_SSL || 'disable',
        ZORV_SELF_HOSTED_ASSETS: 'true',
    });
    await velmora.waitFor(/resource=\/healthz/, 30000);
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    const code = await velmora?.stop('SIGINT');
    await fake?.stop('SIGTERM');
    if (dbCreated) psql(`DROP DATABASE IF EXISTS ${db.name} WITH (FORCE)`);
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, `velmora did not stop cleanly:\n${velmora?.output()}`);
});

test('a first-time visitor signs in with Discord, registers, and logs out', async () => {
    const context = await newContext(browser, base);
    try {
        const page = await context.newPage();
        await page.goto(`${base}/test`);
        await waitForAlpine(page);

        // Login goes to the stand-in's authorisation page, which lets the default user
        // through at once, and back through the callback to the registration form.
        await page.locator('a[href="/login"]:visible').first().click();
        await page.waitForURL(`${base}/register`, { timeout: 15000 });
        await waitForAlpine(page);
        assert.equal(await page.locator('#username').inputValue(), 'ferris');
        const submit = page.locator('form button[type="submit"]');
        // Enabled once the live check found the name free.
        await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
        await screenshot(page, 'e2e-register');

        await submit.click();
        // HX-Redirect back to the page the sign-in started from.
        await page.waitForURL(`${base}/test`, { timeout: 15000 });
        await waitForAlpine(page);
        const profile = page.locator('button[aria-haspopup="menu"]');
        assert.match(await profile.innerText(), /ferris/);
        assert.equal(await page.locator('a[href="/login"]:visible').count(), 0);
        const cookies = Object.fromEntries((await context.cookies(base)).map((c) => [c.name, c]));
        assert.ok(cookies.access && cookies.refresh, 'no auth cookies after registering');
        assert.equal(cookies.access.httpOnly, true);
        await screenshot(page, 'e2e-signed-in');
        // The home page signed in, in both themes (the README shows them).
        await page.goto(`${base}/`);
        await waitForAlpine(page);
        await screenshot(page, 'e2e-signed-in-home-light');
        await page.evaluate(() => document.documentElement.classList.add('dark'));
        await screenshot(page, 'e2e-signed-in-home-dark');
        await page.evaluate(() => document.documentElement.classList.remove('dark'));
        // The signed-in pages start under the same policy.
        for (const pathname of ['/about', '/profile', '/account']) {
            const res = await page.goto(`${base}${pathname}`);
            assert.equal(res.status(), 200, pathname);
            await waitForAlpine(page);
            assert.deepEqual(await context.violations(page), [], pathname);
        }

        await profile.click();
        await page.locator('form[hx-post="/logout"] button').click();
        await page.waitForURL(`${base}/`, { timeout: 15000 });
        await waitForAlpine(page);
        await page.locator('a[href="/login"]:visible').first().waitFor({ timeout: 5000 });
        const after = (await context.cookies(base)).map((c) => c.name);
        assert.ok(!after.includes('access') && !after.includes('refresh'), `cookies left: ${after}`);

        // Signing in again finds the user and goes straight back to the page of origin.
        await page.goto(`${base}/test`);
        await waitForAlpine(page);
        await page.locator('a[href="/login"]:visible').first().click();
        await page.waitForURL(`${base}/test`, { timeout: 15000 });
        await waitForAlpine(page);
        assert.match(await page.locator('button[aria-haspopup="menu"]').innerText(), /ferris/);
        await page.evaluate(() => document.fonts.ready);
        assert.ok(await page.evaluate(() => document.fonts.check('16px "Ubuntu Mono"', 'abc')), 'web font not loaded');
        assert.deepEqual(context.consoleMessages.filter((m) => m.startsWith('pageerror')), []);
        assert.deepEqual(await context.violations(page), []);
        // Offline-ready: only the site and the stand-in Discord, both on loopback.
        assert.deepEqual(context.requests.filter((u) => new URL(u).hostname !== '127.0.0.1'), []);
    } finally {
        await context.close();
    }
});

// Signs the (already registered) default user in from /test in a new context.
async function signedInContext(options) {
    const context = await newContext(browser, base, options);
    const page = await context.newPage();
    await page.goto(`${base}/test`);
    await waitForAlpine(page);
    await page.goto(`${base}/login`, { referer: `${base}/test` });
    await page.waitForURL(`${base}/test`, { timeout: 15000 });
    await waitForAlpine(page);
    return { context, page };
}

test('the profile lists the sessions and signs one out in place; the account can be deleted', async () => {
    const other = await signedInContext({});
    const opened = [other.context];
    try {
        for (const [device, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
            for (const theme of ['light', 'dark']) {
                const { context, page } = await signedInContext({ viewport, theme });
                opened.push(context);
                await page.goto(`${base}/profile`);
                await waitForAlpine(page);
                assert.equal(await page.locator('html').evaluate((e) => e.classList.contains('dark')), theme === 'dark');
                await page.locator('text=This session').waitFor();
                await screenshot(page, `e2e-profile-${theme}-${device}`);
                await page.goto(`${base}/account`);
                await waitForAlpine(page);
                const button = page.locator('form[hx-post="/account"] button[type="submit"]');
                assert.equal(await button.isDisabled(), true);
                await page.locator('#confirm').fill('ferris');
                assert.equal(await button.isDisabled(), false);
                await screenshot(page, `e2e-account-delete-${theme}-${device}`);
            }
        }

        // "Sign out" takes the other browser's row away without loading the page again.
        const { page } = await signedInContext({});
        opened.push(page.context());
        await page.goto(`${base}/profile`);
        await waitForAlpine(page);
        await page.evaluate(() => {
            window.notReloaded = true;
        });
        const otherPage = other.page;
        await otherPage.goto(`${base}/profile`);
        const otherID = await otherPage.locator('li[data-session]').first().getAttribute('data-session');
        const row = page.locator(`li[data-session="${otherID}"]`);
        await row.locator('button').click();
        await row.waitFor({ state: 'detached', timeout: 10000 });
        assert.equal(await page.evaluate(() => window.notReloaded), true);
        await page.locator('[role="alert"]', { hasText: 'Signed out' }).waitFor({ timeout: 5000 });
        await otherPage.reload();
        await otherPage.locator('a[href="/login"]:visible').first().waitFor({ timeout: 5000 });

        // "Sign out of all other sessions" leaves this one alone in the list.
        await page.locator('form[hx-post="/profile/sessions/others"] button').click();
        await page.locator('[role="alert"]', { hasText: 'other sessions' }).waitFor({ timeout: 5000 });
        await page.waitForFunction(() => document.querySelectorAll('#session-list li').length === 1);

        // Deleting the account ends on the home page with a toast.
        await page.goto(`${base}/account`);
        await waitForAlpine(page);
        await page.locator('#confirm').fill('ferris');
        await page.locator('form[hx-post="/account"] button[type="submit"]').click();
        await page.waitForURL(`${base}/`, { timeout: 15000 });
        await waitForAlpine(page);
        await page.locator('[role="alert"]', { hasText: 'Account deleted' }).waitFor({ timeout: 5000 });
        await page.locator('a[href="/login"]:visible').first().waitFor({ timeout: 5000 });
        for (const c of opened) {
            assert.deepEqual(c.consoleMessages.filter((m) => m.startsWith('pageerror')), []);
        }
    } finally {
        for (const c of opened) await c.close();
    }
});
