// Every page works under the site's Content-Security-Policy, with the libraries from
// the CDN addresses and self-hosted under /static/: Alpine and HTMX start, the
// overlays, the copy button and the live username check run, and Chromium reports
// no violation. Self-hosted, nothing is asked of another host and the web font loads.

import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, openPage, sendNotification, bodyState } from './harness.mjs';

const pages = ['/', '/test', '/register?name=quillmere_fan', '/nowhere', '/boom'];

for (const selfHosted of [false, true]) {
    describe(selfHosted ? 'self-hosted assets' : 'CDN assets', () => {
        let site;
        before(async () => {
            site = await startSite({ env: { VELMORA_SELF_HOSTED_ASSETS: selfHosted ? '1' : '0' } });
        });
        after(async () => {
            await site?.close();
        });

        test('every page loads and runs with no violation', async () => {
            const context = await newContext(site.browser, site.base);
            // The page server has no database; the live check answers "free" here.
            await context.route('**/htmx/isusernameunique', (route) => route.fulfill({ status: 200, body: '' }));
            try {
                for (const path of pages) {
                    const { page, response } = await openPage(context, site.base, path);
                    const headers = response.headers();
                    assert.match(headers['content-security-policy'], /frame-ancestors 'none'/, path);
                    assert.equal(headers['x-frame-options'], 'DENY', path);
                    assert.equal(headers['x-content-type-options'], 'nosniff', path);
                    assert.equal(headers['referrer-policy'], 'strict-origin-when-cross-origin', path);
                    assert.equal(await page.evaluate(() => typeof window.htmx), 'object', path);

                    if (path === '/test') {
                        await sendNotification(page, 'success', 'Saved', 'All good');
                        await page.locator('[role="status"]').first().waitFor({ state: 'visible' });
                        await sendNotification(page, 'error', 'Broken', 'Not good');
                        await page.getByRole('dialog').waitFor({ state: 'visible' });
                        assert.equal((await bodyState(page)).errorModal.message, 'Broken');
                        await page.getByRole('dialog').getByText('Details', { exact: false }).first().click();
                        await page.getByRole('button', { name: 'Copy' }).click();
                        await page.getByRole('button', { name: 'Copied!' }).waitFor();
                    }
                    if (path.startsWith('/register')) {
                        const button = page.getByRole('button', { name: 'Register' });
                        await page.waitForFunction(() => !document.querySelector('form button[type=submit]').disabled);
                        assert.equal(await button.isEnabled(), true);
                    }
                    if (path === '/boom') {
                        await page.locator('#page-content summary').click();
                        await page.locator('#copyButton').click();
                        await page.locator('#copyButton', { hasText: 'Copied!' }).waitFor();
                    }
                    if (selfHosted) {
                        await page.evaluate(() => document.fonts.ready);
                        assert.ok(
                            await page.evaluate(() => document.fonts.check('16px "Ubuntu Mono"', 'abc')),
                            `${path}: web font not loaded`,
                        );
                    }
                    assert.deepEqual(await context.violations(page), [], path);
                    await page.close();
                }
                const errors = context.consoleMessages.filter((m) => m.startsWith('pageerror'));
                assert.deepEqual(errors, []);
                if (selfHosted) {
                    const foreign = context.requests.filter((u) => new URL(u).hostname !== '127.0.0.1');
                    assert.deepEqual(foreign, []);
                }
            } finally {
                await context.close();
            }
        });

        test('a framed page is refused', async () => {
            const context = await newContext(site.browser, site.base);
            try {
                const page = await context.newPage();
                await page.goto(site.base + '/test');
                await page.setContent(`<iframe id="f" src="${site.base}/register?name=x"></iframe>`);
                await page.waitForTimeout(500);
                const frame = page.frames().find((f) => f.url().includes('/register'));
                const inner = frame ? await frame.evaluate(() => document.body?.innerText ?? '').catch(() => '') : '';
                assert.ok(!inner.includes('Set your display name'), 'the form rendered inside a frame');
                await page.close();
            } finally {
                await context.close();
            }
        });
    });
}
