// The site with JavaScript switched off, on the real binary: a notice says what needs
// scripts, a new visitor registers through the plain form (refused names come back on the
// page), the account's links and Logout are plain links and a form.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newContext } from './harness.mjs';
import { startRealSite } from './site.mjs';

let site;
before(async () => {
    site = await startRealSite({ label: 'noscript' });
});
after(async () => {
    await site?.close();
});

test('without JavaScript a visitor registers, reaches the account pages and logs out', async () => {
    const context = await newContext(site.browser, site.base, { javaScriptEnabled: false });
    try {
        const page = await context.newPage();
        await page.goto(`${site.base}/`);
        assert.match(await page.locator('main noscript, main').first().innerText(), /JavaScript is off/);

        await page.getByRole('link', { name: 'Login' }).click();
        await page.waitForURL(`${site.base}/register`, { timeout: 15000 });
        const button = page.getByRole('button', { name: 'Register' });
        assert.equal(await button.isEnabled(), true, 'the button works without scripts');

        // A name the server refuses comes back on the page with the reason.
        await page.locator('#username').fill('x');
        await button.click();
        await page.waitForLoadState();
        assert.match(await page.locator('#username-refused').innerText(), /\S/);
        assert.equal(await page.locator('#username').inputValue(), 'x');

        await page.locator('#username').fill('ferris');
        await page.getByRole('button', { name: 'Register' }).click();
        await page.waitForURL(`${site.base}/`, { timeout: 15000 });
        const cookies = (await context.cookies(site.base)).map((c) => c.name);
        assert.ok(cookies.includes('access'), `signed in: ${cookies}`);

        // The menus need scripts; their links are there as plain ones.
        await page.locator('noscript a[href="/account"], a[href="/account"]:visible').first().click();
        await page.waitForURL(`${site.base}/account`);
        await page.locator('button:visible', { hasText: 'Logout' }).first().click();
        await page.waitForURL(`${site.base}/`, { timeout: 15000 });
        const after = (await context.cookies(site.base)).map((c) => c.name);
        assert.ok(!after.includes('access'), `signed out: ${after}`);
    } finally {
        await context.close();
    }
});
