// The real site for the browser tests that need a signed-in visitor: the velmora binary,
// the stand-in Discord and a database of its own on the PostgreSQL of scripts/test. The
// site runs as scripts/run starts it, hosting its libraries and font itself.

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, newContext, waitForAlpine } from './harness.mjs';

function need(name) {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set (run the tests through scripts/test)`);
    return v;
}

// A port free a moment ago, below the kernel's ephemeral range (above it when the range
// starts too low), so that no outgoing connection can take it before velmora binds it.
export function freePort() {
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

function dbSettings(name) {
    return {
        host: need('DB_HOST'),
        port: process.env.DB_PORT || '5432',
        user: need('DB_USER'),
        password: process.env.DB_PASSWORD || '',
        name,
    };
}

function psql(db, sql) {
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
export function startChild(bin, args, env) {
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

// Starts the stand-in Discord, velmora on a database of its own, and a browser.
// `prompt` makes the stand-in show its page for choosing a user. close() stops all
// three, drops the database and returns velmora's exit status.
export async function startRealSite({ label = 'browser', prompt = false, env = {} } = {}) {
    const velmoraBin = need('VELMORA_BIN');
    const fakeBin = need('FAKE_DISCORD_BIN');
    const db = dbSettings(`velmora_${label}_${process.pid}`);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velmora-${label}-`));
    let dbCreated = false;
    let fake, velmora, browser;
    const site = {
        db,
        prompt,
        async close() {
            await browser?.close();
            const code = await velmora?.stop('SIGINT');
            await fake?.stop('SIGTERM');
            if (dbCreated) psql(db, `DROP DATABASE IF EXISTS ${db.name} WITH (FORCE)`);
            fs.rmSync(dir, { recursive: true, force: true });
            return code;
        },
    };
    try {
        fs.writeFileSync(path.join(dir, '.env'), '');
        psql(db, `CREATE DATABASE ${db.name}`);
        dbCreated = true;

        const port = await freePort();
        const base = `http://127.0.0.1:${port}`;
        const fakeArgs = ['-listen', '127.0.0.1:0', '-client-id', 'browser-client', '-client-secret', 'browser-secret',
            '-redirect-uri', `${base}/auth/callback`];
        if (prompt) fakeArgs.push('-prompt');
        fake = startChild(fakeBin, fakeArgs, {});
        const [, fakeURL] = await fake.waitFor(/^(http:\/\/127\.0\.0\.1:\d+)\n/, 15000);

        velmora = startChild(velmoraBin, ['-envfile', path.join(dir, '.env')], {
            PATH: process.env.PATH,
            NO_COLOR: '1',
            LOG_LEVEL: 'debug',
            ZORV_PORT: String(port),
            ZORVAUTH_SECRET_KEY: 'browser-secret-key-browser-secret-key',
            ZORVAUTH_TRUSTED_HOST: base,
            OAUTH_PRIVATE_KEY: 'browser-oauth-key-browser-oauth-key',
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
            ...env,
        });
        await velmora.waitFor(/resource=\/healthz/, 30000);
        browser = await launchBrowser();
        Object.assign(site, { base, fakeURL, fake, velmora, browser });
        return site;
    } catch (err) {
        await site.close();
        throw err;
    }
}

// A new context whose visitor is signed in as the stand-in's default user (registered
// already), on `from`.
export async function signedInContext(site, { from = '/test', ...options } = {}) {
    const context = await newContext(site.browser, site.base, options);
    const page = await context.newPage();
    await page.goto(`${site.base}${from}`);
    await waitForAlpine(page);
    await page.goto(`${site.base}/login`, { referer: `${site.base}${from}` });
    if (site.prompt) await page.locator('#default').click();
    await page.waitForURL(`${site.base}${from}`, { timeout: 15000 });
    await waitForAlpine(page);
    return { context, page };
}
