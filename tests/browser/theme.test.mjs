// The colour theme: chosen before the first paint, switched by the footer selector.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, openPage, waitForAlpine, sleep } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
const stored = (page) => page.evaluate(() => localStorage.getItem('theme'));
const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

test('the theme class is set before the stylesheet applies', async () => {
    const cases = [
        { stored: 'dark', scheme: 'light', dark: true },
        { stored: 'light', scheme: 'dark', dark: false },
        { stored: undefined, scheme: 'dark', dark: true },
        { stored: undefined, scheme: 'light', dark: false },
        { stored: 'system', scheme: 'dark', dark: true },
    ];
    for (const c of cases) {
        const name = `stored ${c.stored ?? 'nothing'}, browser prefers ${c.scheme}`;
        const context = await newContext(site.browser, site.base, { colorScheme: c.scheme, theme: c.stored });
        try {
            const page = await context.newPage();
            // Hold the stylesheet back and look at the document while it is pending.
            let seen;
            // The preload scanner may ask for it before the theme script has run, so wait
            // until the parser has reached the stylesheet link, which comes after that script.
            await page.route('**/static/css/output.css*', async (route) => {
                const end = Date.now() + 5000;
                while (!seen && Date.now() < end) {
                    seen = await page
                        .evaluate(() =>
                            document.querySelector('link[href*="output.css"]')
                                ? {
                                      dark: document.documentElement.classList.contains('dark'),
                                      sheets: [...document.styleSheets].filter((s) =>
                                          (s.href ?? '').includes('output.css'),
                                      ).length,
                                  }
                                : null,
                        )
                        .catch(() => null);
                    if (!seen) await sleep(10);
                }
                await route.fallback();
            });
            await page.goto(site.base + '/');
            await waitForAlpine(page);
            assert.ok(seen, `${name}: stylesheet was requested`);
            assert.equal(seen.sheets, 0, `${name}: stylesheet not applied yet`);
            assert.equal(seen.dark, c.dark, `${name}: class before the stylesheet`);
            assert.equal(await isDark(page), c.dark, `${name}: class after start-up`);
        } finally {
            await context.close();
        }
    }
});

test('the footer selector stores the theme and switches at once', async () => {
    const context = await newContext(site.browser, site.base, { colorScheme: 'dark' });
    try {
        const { page } = await openPage(context, site.base, '/');
        const select = page.locator('#theme-select');
        assert.deepEqual(
            await select.locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent.trim()])),
            [
                ['dark', 'Dark (Mocha)'],
                ['light', 'Light (Latte)'],
                ['system', 'System'],
            ],
        );
        assert.equal(await select.inputValue(), 'system');
        assert.equal(await isDark(page), true, 'system follows the dark preference');
        const darkBackground = await background(page);

        await select.selectOption('light');
        await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
        assert.equal(await stored(page), 'light');
        assert.notEqual(await background(page), darkBackground, 'the palette changes without a reload');

        await select.selectOption('dark');
        await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
        assert.equal(await stored(page), 'dark');
        assert.equal(await background(page), darkBackground);

        // System follows the browser, and changes with it.
        await select.selectOption('system');
        await sleep(100);
        assert.equal(await stored(page), 'system');
        assert.equal(await isDark(page), true);
        await page.emulateMedia({ colorScheme: 'light' });
        await select.selectOption('light');
        await select.selectOption('system');
        await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));

        // The choice survives a reload.
        await select.selectOption('dark');
        await page.reload();
        await waitForAlpine(page);
        assert.equal(await isDark(page), true);
        assert.equal(await page.locator('#theme-select').inputValue(), 'dark');
    } finally {
        await context.close();
    }
});
