// axe over every page and state in both themes on a phone and a desktop: no serious or
// critical finding anywhere. The anonymous pages come from the page server, the signed-in
// ones (and the stand-in Discord's own page) from the real site. Every finding, of any
// impact, is written to build/browser-artifacts/axe-report.json.

import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import {
    startSite,
    newContext,
    openPage,
    waitForAlpine,
    sendNotification,
    settle,
    artifactsDir,
    PHONE,
} from './harness.mjs';
import { startRealSite, signedInContext } from './site.mjs';

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];
const WIDE = { width: 1280, height: 900 };
const sizes = [
    ['phone', PHONE],
    ['desktop', WIDE],
];
const themes = ['light', 'dark'];

const findings = [];
after(() => {
    fs.mkdirSync(artifactsDir, { recursive: true });
    fs.writeFileSync(path.join(artifactsDir, 'axe-report.json'), JSON.stringify(findings, null, 2));
    const count = (impacts) =>
        findings.filter((f) => impacts.includes(f.impact)).reduce((n, f) => n + f.nodes.length, 0);
    console.log(
        `axe: ${count(['critical', 'serious'])} serious/critical and ${count(['moderate', 'minor'])} ` +
            `moderate/minor elements over ${new Set(findings.map((f) => f.run)).size} runs with findings`,
    );
});

// Lets CSS transitions (at most 300 ms) finish before colours are measured.
const still = (page) => page.waitForTimeout(350);

// Runs axe on the page as it is; returns the serious and critical findings, one line each.
async function audit(page, run) {
    await still(page);
    const result = await new AxeBuilder({ page }).withTags(TAGS).analyze();
    console.log(`axe ${run}: ${result.violations.map((v) => `${v.id}/${v.impact}x${v.nodes.length}`).join(' ') || 'clean'}`);
    const bad = [];
    for (const v of result.violations) {
        findings.push({
            run,
            id: v.id,
            impact: v.impact,
            nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
        });
        if (v.impact === 'serious' || v.impact === 'critical') {
            for (const n of v.nodes) bad.push(`${run}: ${v.id} (${v.impact}) at ${n.target.join(' ')}: ${n.failureSummary}`);
        }
    }
    return bad;
}

// The states of the anonymous pages: a path, and what to do once it has loaded.
const anonymous = [
    { name: 'home', path: '/' },
    { name: 'register available', path: '/register?name=quillmere_fan', check: 200 },
    {
        name: 'register taken',
        path: '/register?name=quillmere_fan',
        check: 409,
        act: (page) => page.locator('#username-error').waitFor({ state: 'visible' }),
    },
    { name: 'test', path: '/test' },
    {
        name: 'toasts',
        path: '/test',
        stoppedClock: true,
        act: async (page) => {
            await sendNotification(page, 'success', 'Saved', 'Your changes were saved.');
            await sendNotification(page, 'warn', 'Careful', 'This action cannot be undone.');
            await sendNotification(page, 'info', 'Heads up', 'A new version is available.');
            await page.waitForFunction(() => Alpine.$data(document.body).toasts.length === 3);
            await settle(page);
            // axe waits on timers of its own: the clock runs again, the toasts held.
            await page.evaluate(() => Alpine.$data(document.body).toasts.forEach((t) => (t.paused = true)));
            await page.clock.resume();
        },
    },
    {
        name: 'error modal',
        path: '/test',
        act: async (page) => {
            await sendNotification(page, 'error', 'Could not save your changes.', 'db.SaveUser: connection refused');
            await page.getByRole('dialog').waitFor({ state: 'visible' });
            await page.getByRole('dialog').locator('summary').click();
        },
    },
    { name: 'not found', path: '/nowhere' },
    { name: 'server error', path: '/boom', act: (page) => page.locator('#page-content summary').click() },
];

describe('anonymous pages', () => {
    let site;
    before(async () => {
        site = await startSite();
    });
    after(async () => {
        await site?.close();
    });

    for (const theme of themes) {
        for (const [size, viewport] of sizes) {
            test(`${theme} on ${size}`, async () => {
                const bad = [];
                for (const state of anonymous) {
                    const context = await newContext(site.browser, site.base, { viewport, theme });
                    try {
                        // The page server has no database: the live check is answered here.
                        const status = state.check ?? 200;
                        await context.route('**/htmx/isusernameunique', (route) =>
                            route.fulfill({ status, body: status === 409 ? 'taken' : '' }),
                        );
                        const { page } = await openPage(context, site.base, state.path, state);
                        await state.act?.(page);
                        bad.push(...(await audit(page, `${state.name}, ${theme}, ${size}`)));
                    } finally {
                        await context.close();
                    }
                }
                assert.deepEqual(bad, []);
            });
        }
    }
});

describe('signed-in pages and the sign-in road', () => {
    let site;
    before(async () => {
        site = await startRealSite({ label: 'a11y', prompt: true });
    });
    after(async () => {
        await site?.close();
    });

    test('the stand-in Discord and the registration form', async () => {
        const bad = [];
        for (const theme of themes) {
            for (const [size, viewport] of sizes) {
                const context = await newContext(site.browser, site.base, { viewport, theme });
                try {
                    const page = await context.newPage();
                    await page.goto(`${site.base}/login`);
                    await page.locator('#default').waitFor();
                    bad.push(...(await audit(page, `stand-in Discord, ${theme}, ${size}`)));
                    await page.locator('#default').click();
                    await page.waitForURL(`${site.base}/register`, { timeout: 15000 });
                    await waitForAlpine(page);
                    await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
                    bad.push(...(await audit(page, `register, ${theme}, ${size}`)));
                } finally {
                    await context.close();
                }
            }
        }
        // The last one registers, so that the next test finds the user.
        const context = await newContext(site.browser, site.base);
        try {
            const page = await context.newPage();
            await page.goto(`${site.base}/login`);
            await page.locator('#default').click();
            await page.waitForURL(`${site.base}/register`, { timeout: 15000 });
            await waitForAlpine(page);
            await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
            await page.locator('form button[type="submit"]').click();
            await page.waitForURL(`${site.base}/`, { timeout: 15000 });
        } finally {
            await context.close();
        }
        assert.deepEqual(bad, []);
    });

    const signedIn = [
        { name: 'home', path: '/' },
        {
            name: 'home menu',
            path: '/',
            act: async (page, size) => {
                const name = size === 'phone' ? 'Toggle menu' : /ferris/;
                await page.getByRole('button', { name }).click();
                await page.getByRole('link', { name: 'Account' }).waitFor({ state: 'visible' });
            },
        },
        { name: 'profile', path: '/profile' },
        {
            name: 'account, wrong name',
            path: '/account',
            act: (page) => page.locator('#confirm').fill('someone'),
        },
        { name: 'account, right name', path: '/account', act: (page) => page.locator('#confirm').fill('ferris') },
        { name: 'about', path: '/about' },
    ];

    test('every signed-in page', async () => {
        const bad = [];
        // A second browser signed in, so that the profile lists a session to sign out.
        const other = await signedInContext(site);
        try {
            for (const theme of themes) {
                for (const [size, viewport] of sizes) {
                    const { context, page } = await signedInContext(site, { viewport, theme });
                    try {
                        for (const state of signedIn) {
                            await page.goto(`${site.base}${state.path}`);
                            await waitForAlpine(page);
                            await state.act?.(page, size);
                            bad.push(...(await audit(page, `signed in ${state.name}, ${theme}, ${size}`)));
                        }
                    } finally {
                        await context.close();
                    }
                }
            }
        } finally {
            await other.context.close();
        }
        assert.deepEqual(bad, []);
    });
});

describe('signed in by keyboard alone', () => {
    let site;
    before(async () => {
        site = await startRealSite({ label: 'keys' });
        // The stand-in lets its default user through: the first sign-in registers it.
        const context = await newContext(site.browser, site.base);
        const page = await context.newPage();
        await page.goto(`${site.base}/login`);
        await page.waitForURL(`${site.base}/register`, { timeout: 15000 });
        await waitForAlpine(page);
        await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
        // The field has focus: Enter submits.
        await page.keyboard.press('Enter');
        await page.waitForURL(`${site.base}/`, { timeout: 15000 });
        await context.close();
    });
    after(async () => {
        await site?.close();
    });

    const focused = (page) =>
        page.evaluate(() => {
            const el = document.activeElement;
            if (!el || el === document.body) return 'body';
            return el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}:${el.innerText.trim().replace(/\s+/g, ' ')}`;
        });
    const hasFocus = (locator) => locator.evaluate((el) => el === document.activeElement);
    // Presses Tab until the element `locator` finds has focus, at most 20 times.
    async function tabTo(page, locator) {
        for (let i = 0; i < 20; i++) {
            await page.keyboard.press('Tab');
            if (await hasFocus(locator)) return;
        }
        assert.fail(`Tab never reached ${locator}; ended on ${await focused(page)}`);
    }

    test('the profile menu and the phone menu open, close on Escape and give focus back', async () => {
        for (const [size, viewport, menu] of [
            ['desktop', WIDE, 'profile-menu'],
            ['phone', PHONE, 'mobile-menu'],
        ]) {
            const { context, page } = await signedInContext(site, { viewport, from: '/' });
            try {
                const button = page.locator(`[aria-controls="${menu}"]`);
                await tabTo(page, button);
                assert.equal(await button.getAttribute('aria-expanded'), 'false', size);
                await page.keyboard.press('Enter');
                assert.equal(await button.getAttribute('aria-expanded'), 'true', size);
                // The panel shows on Alpine's next tick: Tab before that would walk past it.
                await page.locator(`#${menu}`).waitFor({ state: 'visible' });
                await page.keyboard.press('Tab');
                assert.equal(await focused(page), 'a:Profile', `${size}: Tab goes into the open menu`);
                await page.keyboard.press('Escape');
                assert.equal(await button.getAttribute('aria-expanded'), 'false', `${size}: Escape closes`);
                assert.ok(await hasFocus(button), `${size}: focus back on the button`);
                if (size === 'desktop') {
                    // Tabbing past the last item closes the menu too.
                    await page.keyboard.press('Enter');
                    await page.locator('#profile-menu').waitFor({ state: 'visible' });
                    await tabTo(page, page.locator('#profile-menu button'));
                    await page.keyboard.press('Tab');
                    assert.equal(await button.getAttribute('aria-expanded'), 'false', 'focus leaving closes it');
                }
            } finally {
                await context.close();
            }
        }
    });

    test('signing out a session moves focus to the next row or the heading; deleting the account', async () => {
        const others = [await signedInContext(site), await signedInContext(site)];
        const { context, page } = await signedInContext(site, { from: '/' });
        try {
            await page.goto(`${site.base}/profile`);
            await waitForAlpine(page);
            // Each button says which session it ends.
            const buttons = page.locator('#session-list button');
            const names = await buttons.evaluateAll((bs) => bs.map((b) => b.textContent));
            assert.ok(names.length >= 2, `other sessions to sign out: ${names}`);
            for (const n of names) assert.match(n, /^Sign out \S/);
            // From the first, Enter after Enter: each removal hands focus to the next row's
            // button, and the last one to the list's heading.
            await buttons.first().focus();
            for (let left = names.length; left > 0; left--) {
                await page.keyboard.press('Enter');
                await page.waitForFunction((n) => document.querySelectorAll('#session-list button').length === n, left - 1);
                if (left > 1) {
                    await page.waitForFunction(() => document.activeElement?.closest('#session-list li'));
                    assert.match(await focused(page), /^button:Sign out/, 'the next row takes focus');
                } else {
                    await page.waitForFunction(() => document.activeElement?.id === 'sessions-title');
                }
            }

            await page.goto(`${site.base}/account`);
            await waitForAlpine(page);
            await tabTo(page, page.locator('#confirm'));
            await page.keyboard.type('someone');
            const why = page.locator('#confirm-error');
            assert.match(await why.innerText(), /That is not your username: type ferris exactly/);
            assert.equal(await page.locator('#confirm').getAttribute('aria-invalid'), 'true');
            await page.keyboard.press('Control+A');
            await page.keyboard.type('ferris');
            assert.equal((await why.innerText()).trim(), '');
            assert.equal(await page.locator('#confirm').getAttribute('aria-invalid'), 'false');
            await page.keyboard.press('Tab');
            assert.equal(await focused(page), 'button:Delete my account');
            await page.keyboard.press('Enter');
            await page.waitForURL(`${site.base}/`, { timeout: 15000 });
        } finally {
            await context.close();
            for (const o of others) await o.context.close();
        }
    });
});
