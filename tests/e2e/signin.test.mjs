// A visitor signs in through the pages in Chromium: the real velmora binary, the
// stand-in Discord and a database of its own on the PostgreSQL of scripts/test. The site
// runs as scripts/run starts it, hosting its libraries and font itself: nothing is asked
// of another host, and its Content-Security-Policy refuses nothing the pages do.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newContext, waitForAlpine, screenshot, PHONE, DESKTOP } from '../browser/harness.mjs';
import { startRealSite, signedInContext as signIn } from '../browser/site.mjs';

let site, browser, base;

before(async () => {
    site = await startRealSite();
    ({ browser, base } = site);
});

after(async () => {
    const code = await site?.close();
    assert.equal(code, 0, `velmora did not stop cleanly:\n${site?.velmora?.output()}`);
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
        const profile = page.locator('button[aria-controls="profile-menu"]');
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
        await page.locator('#profile-menu button', { hasText: 'Logout' }).click();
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
        assert.match(await page.locator('button[aria-controls="profile-menu"]').innerText(), /ferris/);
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

const signedInContext = (options) => signIn(site, options);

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
        await page.locator('[role="status"]', { hasText: 'Signed out' }).waitFor({ timeout: 5000 });
        await otherPage.reload();
        await otherPage.locator('a[href="/login"]:visible').first().waitFor({ timeout: 5000 });

        // "Sign out of all other sessions" leaves this one alone in the list.
        await page.locator('form[hx-post="/profile/sessions/others"] button').click();
        await page.locator('[role="status"]', { hasText: 'other sessions' }).waitFor({ timeout: 5000 });
        await page.waitForFunction(() => document.querySelectorAll('#session-list li').length === 1);

        // Deleting the account ends on the home page with a toast.
        await page.goto(`${base}/account`);
        await waitForAlpine(page);
        await page.locator('#confirm').fill('ferris');
        await page.locator('form[hx-post="/account"] button[type="submit"]').click();
        await page.waitForURL(`${base}/`, { timeout: 15000 });
        await waitForAlpine(page);
        await page.locator('[role="status"]', { hasText: 'Account deleted' }).waitFor({ timeout: 5000 });
        await page.locator('a[href="/login"]:visible').first().waitFor({ timeout: 5000 });
        for (const c of opened) {
            assert.deepEqual(c.consoleMessages.filter((m) => m.startsWith('pageerror')), []);
        }
    } finally {
        for (const c of opened) await c.close();
    }
});
