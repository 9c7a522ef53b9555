// Toasts sent by POST /test: colours by type, lifetimes, hover and focus holding, closing,
// stacking, and at most two on a phone.
// The page runs on a stopped clock that the tests move, so lifetimes are exact on any machine.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
    startSite,
    bodyState,
    sleep,
    openTestPage,
    sendNotification,
    settle,
    newContext,
    openPage,
    PHONE,
} from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

const testPage = () => openTestPage(site, { stoppedClock: true });
const send = sendNotification;

const toast = (page, title) => page.locator('[role="status"]', { hasText: title });

// The computed value of a palette colour, for comparing against a card's border.
const paletteColour = (page, name) =>
    page.evaluate((n) => {
        const probe = document.createElement('span');
        probe.style.color = `var(--${n})`;
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
    }, name);

// Waits until the page has added the toast titled `title`; its lifetime starts there.
const added = (page, title) =>
    page.waitForFunction((t) => Alpine.$data(document.body).toasts.some((x) => x.title === t), title);
const present = async (page, title) => (await bodyState(page)).toasts.some((x) => x.title === title);

// The page's frame loop ends a toast on the first frame at or after its lifetime; frames
// come every 16 ms of the (stopped, test-run) clock.
const FRAME = 16;

test('each toast type shows its title, message, icon colour and lifetime', async () => {
    const cases = [
        { type: 'info', expectType: 'info', colour: 'blue', lifetime: 3000 },
        { type: 'success', expectType: 'success', colour: 'green', lifetime: 3000 },
        { type: 'warn', expectType: 'warning', colour: 'yellow', lifetime: 5000 },
    ];
    const { context, page } = await testPage();
    try {
        for (const c of cases) {
            // Markup characters and non-ASCII text arrive intact through the header.
            const title = `${c.type} título ✓ <&>`;
            const message = `${c.type} message`;
            await send(page, c.type, title, message);
            await added(page, title);
            await page.clock.runFor(c.lifetime - 1);
            const card = toast(page, title);
            assert.equal(await card.isVisible(), true, `${c.type} toast shown until its lifetime is up`);
            assert.match(await card.innerText(), new RegExp(message));
            const state = await bodyState(page);
            const entry = state.toasts.find((x) => x.title === title);
            assert.equal(entry.type, c.expectType, `${c.type} toast type`);
            assert.equal(entry.message, message);
            assert.equal(
                getBorder(await card.evaluate((el) => getComputedStyle(el).borderTopColor)),
                getBorder(await paletteColour(page, c.colour)),
                `${c.type} toast border colour`,
            );
            await page.clock.runFor(FRAME + 1);
            assert.equal(await present(page, title), false, `${c.type} toast gone after ${c.lifetime} ms`);
            await card.waitFor({ state: 'detached', timeout: 5000 });
        }
    } finally {
        await context.close();
    }
});

function getBorder(colour) {
    return colour.replace(/\s+/g, '');
}

test('hovering a toast pauses its timer and progress bar', async () => {
    const { context, page } = await testPage();
    try {
        await send(page, 'info', 'Hover me', 'paused while hovered');
        await added(page, 'Hover me');
        await page.clock.runFor(1000);
        const card = toast(page, 'Hover me');
        await card.hover();
        await page.clock.runFor(2 * FRAME);
        const early = (await bodyState(page)).toasts[0];
        assert.equal(early.paused, true);
        assert.ok(early.progress > 30 && early.progress < 36, `progress ${early.progress} after a third`);
        await page.clock.runFor(10000); // well past the 3 s lifetime
        const state = await bodyState(page);
        assert.equal(state.toasts.length, 1, 'a hovered toast stays');
        assert.equal(state.toasts[0].progress, early.progress, 'progress does not move while hovered');

        // The rest of its lifetime, about 2 s, runs once the pointer leaves.
        await page.mouse.move(5, 5);
        await page.clock.runFor(2000 - 3 * FRAME);
        assert.equal(await present(page, 'Hover me'), true, 'the paused time does not count');
        await page.clock.runFor(6 * FRAME);
        assert.equal(await present(page, 'Hover me'), false, 'gone once its 3 s have run');
    } finally {
        await context.close();
    }
});

test('keyboard focus holds a toast like the pointer does', async () => {
    const { context, page } = await testPage();
    try {
        await send(page, 'info', 'Focus me', 'held while focused');
        await added(page, 'Focus me');
        await settle(page);
        // On its close button, as a keyboard user reaching it would be; then the lifetime passes.
        await toast(page, 'Focus me').getByRole('button', { name: 'Close notification' }).focus();
        await page.clock.runFor(10000);
        assert.equal(await present(page, 'Focus me'), true, 'a focused toast stays');
        assert.equal((await bodyState(page)).toasts[0].paused, true);
        await page.keyboard.press('Shift+Tab');
        await page.clock.runFor(3000);
        assert.equal(await present(page, 'Focus me'), false, 'its time runs again once focus leaves');
    } finally {
        await context.close();
    }
});

test('a phone shows the two newest toasts only', async () => {
    const context = await newContext(site.browser, site.base, { viewport: PHONE });
    try {
        const { page } = await openPage(context, site.base, '/test', { stoppedClock: true });
        for (const t of ['One', 'Two', 'Three']) await send(page, 'warn', t, 'stacked');
        await added(page, 'Three');
        await settle(page);
        const visible = [];
        for (const t of ['One', 'Two', 'Three']) if (await toast(page, t).isVisible()) visible.push(t);
        assert.deepEqual(visible, ['Two', 'Three']);
        await toast(page, 'Three').getByRole('button', { name: 'Close notification' }).click();
        await settle(page);
        assert.equal(await toast(page, 'One').isVisible(), true, 'the older one comes back');
    } finally {
        await context.close();
    }
});

test('several toasts stack oldest first and close independently', async () => {
    const { context, page } = await testPage();
    try {
        await send(page, 'warn', 'First', 'one');
        await send(page, 'info', 'Second', 'two');
        await send(page, 'success', 'Third', 'three');
        await added(page, 'Third');
        await settle(page);
        for (const t of ['First', 'Second', 'Third']) await toast(page, t).waitFor({ state: 'visible' });

        const state = await bodyState(page);
        assert.deepEqual(
            state.toasts.map((t) => [t.id, t.title]),
            [
                [1, 'First'],
                [2, 'Second'],
                [3, 'Third'],
            ],
        );
        const ys = [];
        for (const t of ['First', 'Second', 'Third']) ys.push((await toast(page, t).boundingBox()).y);
        assert.ok(ys[0] < ys[1] && ys[1] < ys[2], `stacked top to bottom: ${ys}`);

        await toast(page, 'Second').getByRole('button', { name: 'Close notification' }).click();
        await page.waitForFunction(() => Alpine.$data(document.body).toasts.length === 2);
        // The next card moves up under the pointer, which would pause it.
        await page.mouse.move(5, 5);
        assert.deepEqual(
            (await bodyState(page)).toasts.map((t) => t.title),
            ['First', 'Third'],
        );

        // The 3 s success toast goes before the 5 s warning sent ahead of it. The three were
        // added within a few frames of each other, 500 ms before.
        await page.clock.runFor(2500 - 4 * FRAME);
        assert.deepEqual(
            (await bodyState(page)).toasts.map((t) => t.title),
            ['First', 'Third'],
        );
        await page.clock.runFor(8 * FRAME);
        assert.deepEqual(
            (await bodyState(page)).toasts.map((t) => t.title),
            ['First'],
        );
        await page.clock.runFor(2000 - 8 * FRAME);
        assert.equal(await present(page, 'First'), true, 'the warning lasts 5 s');
        await page.clock.runFor(8 * FRAME);
        assert.equal((await bodyState(page)).toasts.length, 0);
        await page.locator('[role="status"]').first().waitFor({ state: 'detached', timeout: 5000 });
    } finally {
        await context.close();
    }
});

test('a type the server does not know sends nothing', async () => {
    const { context, page } = await testPage();
    try {
        const answered = page.waitForResponse((r) => r.url().endsWith('/test') && r.request().method() === 'POST');
        await page.evaluate(() => {
            const select = document.querySelector('select[name="type"]');
            select.add(new Option('Debug', 'debug'));
            select.value = 'debug';
        });
        await page.fill('input[name="title"]', 'nothing');
        await page.getByRole('button', { name: 'Send Notification' }).click();
        const response = await answered;
        assert.equal(response.status(), 200);
        assert.equal(response.headers()['hx-trigger'], undefined);
        await sleep(300);
        assert.equal((await bodyState(page)).toasts.length, 0);
    } finally {
        await context.close();
    }
});
