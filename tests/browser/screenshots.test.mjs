// Screenshots of every page in both themes on a phone and a desktop, kept as artifacts
// under build/browser-artifacts/ for review. Also checks that nothing overflows sideways
// and that the pages load without script errors.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, openPage, screenshot, settle, PHONE, DESKTOP } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

const pages = [
    { name: 'home', path: '/' },
    { name: 'register', path: '/register?name=quillmere_fan' },
    { name: 'test', path: '/test' },
    { name: 'error-404', path: '/nowhere' },
    { name: 'error-500', path: '/boom', open: '#page-content summary' },
];
const sizes = [
    { name: 'phone', viewport: PHONE },
    { name: 'desktop', viewport: DESKTOP },
];

for (const theme of ['light', 'dark']) {
    for (const size of sizes) {
        test(`pages in ${theme} on ${size.name}`, async () => {
            const context = await newContext(site.browser, site.base, { viewport: size.viewport, theme });
            try {
                for (const p of pages) {
                    const { page } = await openPage(context, site.base, p.path);
                    if (p.open) await page.locator(p.open).click();
                    await page.evaluate(() => document.fonts.ready);
                    assert.equal(
                        await page.evaluate(() => document.documentElement.classList.contains('dark')),
                        theme === 'dark',
                    );
                    const overflow = await page.evaluate(
                        () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
                    );
                    assert.ok(overflow <= 0, `${p.name} overflows sideways by ${overflow}px`);
                    await screenshot(page, `${p.name}-${theme}-${size.name}`);
                    if (p.name === 'home') {
                        // The sign-in action is in sight on every width.
                        assert.ok(await page.getByRole('link', { name: 'Login' }).isVisible(), `${size.name}: Login`);
                    }
                    await page.close();
                }
                const errors = context.consoleMessages.filter((m) => m.startsWith('pageerror'));
                assert.deepEqual(errors, []);
            } finally {
                await context.close();
            }
        });
    }
}

test('overlays: toasts and the error modal', async () => {
    for (const theme of ['light', 'dark']) {
        for (const size of sizes) {
            const context = await newContext(site.browser, site.base, { viewport: size.viewport, theme });
            try {
                // On a stopped clock: the 3 s toasts must not expire before the shot.
                const { page } = await openPage(context, site.base, '/test', { stoppedClock: true });
                const send = async (type, title, message) => {
                    await page.selectOption('select[name="type"]', type);
                    await page.fill('input[name="title"]', title);
                    await page.fill('input[name="message"]', message);
                    await page.getByRole('button', { name: 'Send Notification' }).click();
                };
                await send('success', 'Saved', 'Your changes were saved.');
                await send('warn', 'Careful', 'This action cannot be undone.');
                await send('info', 'Heads up', 'A new version is available.');
                await page.waitForFunction(() => Alpine.$data(document.body).toasts.length === 3);
                await settle(page);
                // A phone shows the two newest.
                await page.locator('[role="status"]').nth(2).waitFor({ state: 'visible' });
                await page.locator('[role="status"]').last().hover();
                await settle(page);
                await page.waitForTimeout(400); // the stylesheet's colour and opacity easing runs in real time
                await screenshot(page, `toasts-${theme}-${size.name}`, { fullPage: false });

                await send('error', 'Could not save your changes.', 'db.SaveUser: connection refused');
                await page.waitForFunction(() => Alpine.$data(document.body).errorModal.show);
                await settle(page);
                await page.getByRole('dialog').waitFor({ state: 'visible' });
                await page.getByRole('dialog').locator('summary').click();
                await settle(page);
                await page.waitForTimeout(500);
                await screenshot(page, `modal-${theme}-${size.name}`, { fullPage: false });
            } finally {
                await context.close();
            }
        }
    }
});
