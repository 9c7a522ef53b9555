// Toasts sent by POST /test: colours by type, lifetimes, hover pausing, closing, stacking.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, bodyState, sleep, openTestPage, sendNotification } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

const testPage = () => openTestPage(site);
const send = sendNotification;

const toast = (page, title) => page.locator('[role="alert"]', { hasText: title });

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

// Records, in the page, when a toast titled `title` is added and removed: the page's own
// addToast and removeToast are wrapped, so the times do not depend on when frames run on
// a busy machine. `done()` resolves to its lifetime in milliseconds.
async function watchLifetime(page, title) {
    await page.evaluate((t) => {
        const times = (window.__toastTimes ??= {});
        const entry = (times[t] = {});
        const data = Alpine.$data(document.body);
        const add = data.addToast;
        const remove = data.removeToast;
        data.addToast = function (n) {
            if (n.title === t && entry.added === undefined) entry.added = performance.now();
            return add.call(this, n);
        };
        data.removeToast = function (id) {
            const gone = this.toasts.find((x) => x.id === id);
            if (gone && gone.title === t && entry.added !== undefined) entry.removed = performance.now();
            return remove.call(this, id);
        };
    }, title);
    return {
        async done() {
            const handle = await page.waitForFunction((t) => window.__toastTimes[t].removed !== undefined, title, {
                timeout: 20000,
                polling: 100,
            });
            await handle.dispose();
            return page.evaluate((t) => window.__toastTimes[t].removed - window.__toastTimes[t].added, title);
        },
    };
}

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
            const watch = await watchLifetime(page, title);
            await send(page, c.type, title, message);
            const card = toast(page, title);
            await card.waitFor({ state: 'visible', timeout: 5000 });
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
            const ms = await watch.done();
            // Never early; late by the page's frame loop, more when the machine is busy.
            assert.ok(
                ms >= c.lifetime && ms <= c.lifetime + 1500,
                `${c.type} toast lived ${ms} ms, expected about ${c.lifetime}`,
            );
            await card.waitFor({ state: 'detached', timeout: 1000 });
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
        const watch = await watchLifetime(page, 'Hover me');
        await send(page, 'info', 'Hover me', 'paused while hovered');
        const card = toast(page, 'Hover me');
        await card.waitFor({ state: 'visible' });
        await card.hover();
        await sleep(800);
        const early = (await bodyState(page)).toasts[0];
        assert.equal(early.paused, true);
        assert.ok(early.progress < 100);
        await sleep(3500); // well past the 3 s lifetime
        const state = await bodyState(page);
        assert.equal(state.toasts.length, 1, 'a hovered toast stays');
        assert.equal(state.toasts[0].progress, early.progress, 'progress does not move while hovered');

        await page.mouse.move(5, 5);
        const afterLeaving = Date.now();
        const ms = await watch.done();
        assert.ok(Date.now() - afterLeaving <= 3600, 'the rest of its lifetime runs once the pointer leaves');
        assert.ok(ms >= 3000 + 4300, `lifetime ${ms} ms counts the paused time`);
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

        // The 3 s success toast goes before the 5 s warning sent ahead of it.
        await page.waitForFunction(() => Alpine.$data(document.body).toasts.every((t) => t.title !== 'Third'), null, {
            timeout: 6000,
        });
        assert.deepEqual(
            (await bodyState(page)).toasts.map((t) => t.title),
            ['First'],
        );
        await page.waitForFunction(() => Alpine.$data(document.body).toasts.length === 0, null, { timeout: 6000 });
        assert.equal(await page.locator('[role="alert"]').count(), 0);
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
