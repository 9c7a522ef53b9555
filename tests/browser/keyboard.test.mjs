// The pages by keyboard alone, and the failures that explain themselves: the modal's trap
// and return, the skip link, the register field's focus and feedback, and HTMX requests that
// fail without a word from the server (a 5xx without a trigger, no connection, offline).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, openPage, bodyState, sendNotification, PHONE } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

// A short description of the focused element: its id, else its tag and text.
const focused = (page) =>
    page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return 'body';
        return el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}:${(el.innerText || el.value || '').trim()}`;
    });

async function withPage(path, fn, options = {}) {
    const context = await newContext(site.browser, site.base, options);
    try {
        const { page } = await openPage(context, site.base, path);
        await fn(page, context);
    } finally {
        await context.close();
    }
}

test('the skip link is the first stop and moves focus to the content', async () => {
    await withPage('/test', async (page) => {
        await page.keyboard.press('Tab');
        assert.equal(await focused(page), 'a:Skip to content');
        assert.ok(await page.getByRole('link', { name: 'Skip to content' }).isVisible(), 'visible when focused');
        await page.keyboard.press('Enter');
        assert.equal(await focused(page), '#page-content');
        await page.keyboard.press('Tab');
        assert.equal(await focused(page), '#type', 'the next Tab goes on inside the content');
    });
});

test('the error modal takes focus, keeps it, closes on Escape and gives it back', async () => {
    await withPage('/test', async (page) => {
        await page.selectOption('select[name="type"]', 'error');
        await page.fill('input[name="title"]', 'Saving failed');
        await page.fill('input[name="message"]', 'disk full');
        const send = page.getByRole('button', { name: 'Send Notification' });
        await send.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('dialog').waitFor({ state: 'visible' });
        await page.waitForFunction(() => document.querySelector('[role="dialog"]').contains(document.activeElement));
        // Tab and Shift+Tab cycle inside the card.
        for (let i = 0; i < 6; i++) {
            await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
            const inside = await page.evaluate(() =>
                document.querySelector('[role="dialog"]').contains(document.activeElement),
            );
            assert.ok(inside, `focus left the modal after ${i + 1} presses: ${await focused(page)}`);
        }
        // The page behind is hidden from assistive technology while the modal is open.
        assert.ok(
            await page.locator('#main-content').evaluate((el) => el.closest('[aria-hidden="true"], [inert]') !== null),
        );
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').waitFor({ state: 'hidden' });
        assert.equal(await focused(page), 'button:Send Notification', 'focus returns to what opened it');
    });
});

test('register: the field has focus, and its state is said in words and in ARIA', async () => {
    const cases = [
        { name: 'free', status: 200, invalid: 'false', words: 'Available' },
        { name: 'taken', status: 409, invalid: 'true', words: 'Username is already taken' },
    ];
    for (const c of cases) {
        const context = await newContext(site.browser, site.base);
        try {
            await context.route('**/htmx/isusernameunique', (route) => route.fulfill({ status: c.status, body: '' }));
            const { page } = await openPage(context, site.base, '/register?name=quillmere_fan');
            assert.equal(await focused(page), '#username', `${c.name}: focus starts in the field`);
            const status = page.locator('#username-status');
            await page.waitForFunction(
                (w) => document.querySelector('#username-status').innerText.trim() === w,
                c.words,
            );
            assert.equal(await status.getAttribute('role'), 'status');
            assert.equal(await page.locator('#username').getAttribute('aria-invalid'), c.invalid, c.name);
        } finally {
            await context.close();
        }
    }
});

test('register: a lost connection releases the button and says so', async () => {
    const context = await newContext(site.browser, site.base);
    try {
        await context.route('**/htmx/isusernameunique', (route) => route.fulfill({ status: 200, body: '' }));
        await context.route('**/register', (route) =>
            route.request().method() === 'POST' ? route.abort('internetdisconnected') : route.fallback(),
        );
        const { page } = await openPage(context, site.base, '/register?name=quillmere_fan');
        const button = page.locator('form button[type="submit"]');
        await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
        await page.keyboard.press('Enter');
        await page.locator('#username-error').waitFor({ state: 'visible' });
        assert.equal(
            (await page.locator('#username-error').innerText()).trim(),
            'Could not reach the server. Check your connection and try again.',
        );
        assert.equal((await button.innerText()).trim(), 'Register');
        assert.equal(await button.isEnabled(), true);
        assert.equal(await page.locator('form').getAttribute('aria-busy'), 'false');
    } finally {
        await context.close();
    }
});

test('an HTMX request that fails without a trigger still shows something', async () => {
    const cases = [
        {
            name: 'a 502 without a trigger opens the modal',
            answer: (route) => route.fulfill({ status: 502, body: 'bad gateway' }),
            check: async (page) => {
                await page.getByRole('dialog').waitFor({ state: 'visible' });
                const modal = (await bodyState(page)).errorModal;
                assert.equal(modal.code, 502);
                assert.match(modal.message, /could not complete the request/);
            },
        },
        {
            name: 'no connection shows a toast',
            answer: (route) => route.abort('connectionrefused'),
            check: (page) => page.locator('[role="status"]', { hasText: 'Could not reach the server' }).waitFor(),
        },
    ];
    for (const c of cases) {
        await withPage('/test', async (page, context) => {
            await context.route('**/test', (route) =>
                route.request().method() === 'POST' ? c.answer(route) : route.fallback(),
            );
            await sendNotification(page, 'info', 'Hello', 'there');
            await c.check(page);
        });
    }
});

test('going offline and back is announced', async () => {
    await withPage('/', async (page, context) => {
        await context.setOffline(true);
        await page.locator('[role="status"]', { hasText: 'You are offline' }).waitFor();
        await context.setOffline(false);
        await page.locator('[role="status"]', { hasText: 'Back online' }).waitFor();
    });
});

test('signed out, a phone has Login in the bar and no empty menu', async () => {
    await withPage(
        '/',
        async (page) => {
            assert.equal(await page.getByRole('button', { name: 'Toggle menu' }).count(), 0);
            assert.ok(await page.getByRole('link', { name: 'Login' }).isVisible());
        },
        { viewport: PHONE },
    );
});
