// The error modal opened by HX-Trigger on 500/503, and which answers show nothing.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, bodyState, sleep, openTestPage, sendNotification, settle } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

const testPage = () => openTestPage(site);
const send = sendNotification;

const dialog = (page) => page.getByRole('dialog');

test('a 500 from the server opens the modal with its details; Escape and the close button close it', async () => {
    // On a stopped clock: the transitions and the copy button's 2 s run when the test says.
    const { context, page } = await openTestPage(site, { stoppedClock: true });
    const opened = () => page.waitForFunction(() => Alpine.$data(document.body).errorModal.show);
    try {
        await send(page, 'error', 'Saving failed <&>', 'disk full');
        await opened();
        await settle(page);
        await dialog(page).waitFor({ state: 'visible', timeout: 5000 });
        assert.equal((await page.locator('#error-modal-title').innerText()).trim(), '500 - Internal Server Error');
        assert.match(await dialog(page).innerText(), /Saving failed <&>/);

        // The details start folded; their text is the error's detailed form.
        const details = page.locator('#error-modal-details');
        assert.equal(await details.isVisible(), false, 'details are folded');
        await dialog(page).getByText('Details', { exact: false }).first().click();
        await details.waitFor({ state: 'visible' });
        const detailText = await details.innerText();
        assert.match(detailText, /^disk full/);
        assert.ok(detailText.split('\n').length > 1, `details carry the trace: ${JSON.stringify(detailText)}`);

        // Copy puts the details on the clipboard and says so on the button for 2 s.
        const copy = dialog(page).getByRole('button', { name: 'Copy' });
        await copy.click();
        const copyLabel = () =>
            page.evaluate(() =>
                [...document.querySelectorAll('[role="dialog"] button')]
                    .map((b) => b.innerText.trim())
                    .find((t) => t === 'Copy' || t === 'Copied!' || t === 'Failed'),
            );
        await page.waitForFunction(() =>
            [...document.querySelectorAll('[role="dialog"] button')].some((b) => b.innerText.trim() === 'Copied!'),
        );
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), detailText);
        await page.clock.runFor(1999);
        assert.equal(await copyLabel(), 'Copied!', 'says so for 2 s');
        await page.clock.runFor(1);
        assert.equal(await copyLabel(), 'Copy');

        // Clicking beside the card does not close it.
        await page.mouse.click(5, 5);
        await settle(page);
        assert.equal(await dialog(page).isVisible(), true, 'backdrop click leaves the modal open');

        await page.keyboard.press('Escape');
        await settle(page);
        await dialog(page).waitFor({ state: 'hidden', timeout: 5000 });
        const closed = (await bodyState(page)).errorModal;
        assert.equal(closed.show, false);
        assert.equal(closed.message, 'Saving failed <&>', 'closing keeps the other fields');

        await send(page, 'error', 'Second failure', 'again');
        await opened();
        await settle(page);
        await dialog(page).waitFor({ state: 'visible', timeout: 5000 });
        assert.match(await dialog(page).innerText(), /Second failure/);
        await page.getByRole('button', { name: 'Close modal' }).click();
        await settle(page);
        await dialog(page).waitFor({ state: 'hidden', timeout: 5000 });

        // The test form is still there: nothing was swapped into the page.
        assert.equal(await page.getByRole('button', { name: 'Send Notification' }).isVisible(), true);
    } finally {
        await context.close();
    }
});

test('what the browser shows for each status and trigger', async () => {
    const notification = { showNotification: { type: 'info', title: 'Scripted toast', message: 'm' } };
    const modal = {
        showErrorModal: { code: 503, title: 'Service Unavailable', message: 'Back soon', details: 'maintenance' },
    };
    const cases = [
        { name: '503 with the modal', status: 503, trigger: modal, expect: 'modal' },
        { name: '500 with a notification', status: 500, trigger: notification, expect: 'nothing' },
        { name: '409 with the modal', status: 409, trigger: modal, expect: 'nothing' },
        { name: '204 with a notification', status: 204, trigger: notification, expect: 'toast' },
        { name: '200 with a malformed header', status: 200, raw: '{"showNotification":', expect: 'nothing' },
    ];
    for (const c of cases) {
        const { context, page } = await testPage();
        try {
            await page.route('**/test', (route) => {
                if (route.request().method() !== 'POST') return route.fallback();
                return route.fulfill({
                    status: c.status,
                    headers: { 'HX-Trigger': c.raw ?? JSON.stringify(c.trigger) },
                    contentType: 'text/html',
                    body: c.status === 204 ? '' : '<p id="swapped">swapped body</p>',
                });
            });
            // HTMX would swap every answer here, so only the page's handler can refuse it; the
            // body's handler runs before this listener on the document sees the event.
            await page.evaluate(() => {
                htmx.config.responseHandling = [{ code: '...', swap: true }];
                document.addEventListener('htmx:before-swap', (e) => {
                    window.__shouldSwap = e.detail.shouldSwap;
                });
            });
            const answered = page.waitForResponse((r) => r.url().endsWith('/test') && r.request().method() === 'POST');
            await send(page, 'info', 'ignored', 'ignored');
            await answered;
            await sleep(400);
            if (c.expect === 'modal') {
                assert.equal(await page.evaluate(() => window.__shouldSwap), false, `${c.name}: swap refused`);
            }
            const state = await bodyState(page);
            assert.equal(state.errorModal.show, c.expect === 'modal', `${c.name}: modal`);
            assert.equal(state.toasts.length, c.expect === 'toast' ? 1 : 0, `${c.name}: toasts`);
            assert.equal(await page.locator('#swapped').count(), 0, `${c.name}: body not swapped`);
            if (c.expect === 'modal') {
                assert.equal(
                    (await page.locator('#error-modal-title').innerText()).trim(),
                    '503 - Service Unavailable',
                );
                assert.equal(await page.locator('#error-modal-details').textContent(), 'maintenance');
            }
            if (c.raw) {
                assert.ok(
                    context.consoleMessages.some((m) => m.includes('Failed to parse HX-Trigger:')),
                    `${c.name}: console says ${context.consoleMessages}`,
                );
            }
        } finally {
            await context.close();
        }
    }
});

test('Escape with no modal open changes nothing', async () => {
    const { context, page } = await testPage();
    try {
        const before = await bodyState(page);
        await page.keyboard.press('Escape');
        assert.deepEqual(await bodyState(page), before);
        assert.equal(await dialog(page).isVisible(), false);
    } finally {
        await context.close();
    }
});
