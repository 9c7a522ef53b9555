// The error page: details disclosure and copy button only when there are details.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, openPage } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

test('a 404 page has no details and no copy button', async () => {
    const context = await newContext(site.browser, site.base);
    try {
        const { page, response } = await openPage(context, site.base, '/nowhere');
        assert.equal(response.status(), 404);
        const text = await page.locator('#page-content').innerText();
        assert.match(text, /404/);
        assert.match(text, /Not Found/);
        assert.match(text, /The requested resource was not found: \/nowhere/);
        assert.equal(await page.locator('#page-content details').count(), 0);
        assert.equal(await page.locator('#copyButton').count(), 0);
        await page.getByRole('link', { name: 'Go to homepage' }).click();
        await page.waitForURL(site.base + '/');
    } finally {
        await context.close();
    }
});

test('a 500 page folds its details and copies them', async () => {
    const context = await newContext(site.browser, site.base);
    try {
        // On a stopped clock, so that the button's 2 s are exact.
        const { page, response } = await openPage(context, site.base, '/boom', { stoppedClock: true });
        assert.equal(response.status(), 500);
        const details = page.locator('#details');
        assert.equal(await details.isVisible(), false, 'details start folded');
        await page.locator('#page-content summary').click();
        await details.waitFor({ state: 'visible' });
        const detailText = await details.innerText();
        assert.match(detailText, /connection refused/);

        const copy = page.locator('#copyButton');
        assert.equal(await copy.getAttribute('title'), 'Copy to clipboard');
        await copy.click();
        await page.waitForFunction(() => document.querySelector('#copyButton').innerText.trim() === 'Copied!');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), detailText);
        const label = () => copy.evaluate((b) => b.innerText.trim());
        await page.clock.runFor(1999);
        assert.equal(await label(), 'Copied!', 'says so for 2 s');
        await page.clock.runFor(1);
        assert.equal(await label(), 'Copy');
    } finally {
        await context.close();
    }
});

test('a failed clipboard write says so on the button', async () => {
    const context = await newContext(site.browser, site.base);
    try {
        const { page } = await openPage(context, site.base, '/boom');
        await page.evaluate(() => {
            navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
        });
        await page.locator('#page-content summary').click();
        await page.locator('#copyButton').click();
        await page.waitForFunction(() => document.querySelector('#copyButton').innerText.trim() === 'Failed');
        assert.ok(context.consoleMessages.some((m) => m.includes('Failed to copy:')), `${context.consoleMessages}`);
    } finally {
        await context.close();
    }
});
