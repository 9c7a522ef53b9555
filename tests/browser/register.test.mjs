// The registration form against scripted answers of the uniqueness check and of POST /register.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, waitForAlpine, bodyState, sleep } from './harness.mjs';

let site;
before(async () => {
    site = await startSite();
});
after(async () => {
    await site?.close();
});

const SUGGESTED = `o'neil <"q">`;

// Opens the register page with `checkAnswer(username)` -> {status, headers} scripting the check
// and `registerAnswer(route)` handling POST /register. Returns the page and the checks seen.
async function registerPage({ checkAnswer = () => ({ status: 200 }), registerAnswer, name = SUGGESTED } = {}) {
    const context = await newContext(site.browser, site.base);
    const page = await context.newPage();
    const checks = [];
    let loadedAt;
    page.on('load', () => {
        loadedAt = Date.now();
    });
    await page.route('**/htmx/isusernameunique', async (route) => {
        const username = new URLSearchParams(route.request().postData() ?? '').get('username');
        checks.push({ username, at: Date.now() });
        const answer = checkAnswer(username);
        if (answer === 'abort') return route.abort();
        return route.fulfill({ status: answer.status, headers: answer.headers ?? {}, body: '' });
    });
    if (registerAnswer) await page.route('**/register', (route) => {
        if (route.request().method() !== 'POST') return route.fallback();
        return registerAnswer(route);
    });
    await page.goto(`${site.base}/register?name=${encodeURIComponent(name)}`);
    await waitForAlpine(page);
    return { context, page, checks, loadedAt: () => loadedAt };
}

const field = (page) => page.locator('#username');
const button = (page) => page.locator('form button[type="submit"]');
const errorText = (page) => page.locator('#username-error');
const formState = (page) =>
    page.evaluate(() => JSON.parse(JSON.stringify(Alpine.$data(document.querySelector('#username').form))));
const borderColour = (page) => field(page).evaluate((el) => getComputedStyle(el).borderTopColor);
const palette = (page, name) =>
    page.evaluate((n) => {
        const probe = document.createElement('span');
        probe.style.color = `var(--${n})`;
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
    }, name);

// Waits for the field's border to reach a palette colour: the field eases its colours
// (transition-colors), so an immediate read may catch a blend of the old and new colour.
async function expectBorder(page, name, what) {
    const want = await palette(page, name);
    try {
        await page.waitForFunction(
            (c) => getComputedStyle(document.querySelector('#username')).borderTopColor === c,
            want,
            { timeout: 3000 },
        );
    } catch {
        assert.equal(await borderColour(page), want, what);
    }
}

async function waitChecks(checks, n, timeout = 3000) {
    const end = Date.now() + timeout;
    while (checks.length < n && Date.now() < end) await sleep(25);
    assert.ok(checks.length >= n, `expected ${n} uniqueness checks, saw ${checks.length}`);
}

test('the suggested name is pre-filled and checked right after load', async () => {
    const { context, page, checks, loadedAt } = await registerPage();
    try {
        assert.equal(await field(page).inputValue(), SUGGESTED);
        await waitChecks(checks, 1);
        assert.equal(checks[0].username, SUGGESTED);
        const delay = checks[0].at - loadedAt();
        assert.ok(delay > -100 && delay < 1000, `check ${delay} ms after load`);
        await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
        const state = await formState(page);
        assert.equal(state.isUnique, true);
        assert.equal(state.canSubmit, true);
        assert.equal(await errorText(page).isVisible(), false);
        await expectBorder(page, 'green', 'green border');
        assert.equal((await button(page).innerText()).trim(), 'Register');
    } finally {
        await context.close();
    }
});

test('check answers: taken, failed, blanks only', async () => {
    const cases = [
        {
            name: '409 means taken',
            answer: () => ({ status: 409 }),
            input: 'taken',
            message: 'Username is already taken',
            red: true,
        },
        { name: 'a 500 shows nothing', answer: () => ({ status: 500 }), input: 'broken', message: '' },
        { name: 'a network failure shows nothing', answer: () => 'abort', input: 'offline', message: '' },
        {
            name: 'blanks are refused even if the check says free',
            answer: () => ({ status: 200 }),
            input: '   ',
            message: 'Username is required',
            red: true,
        },
    ];
    for (const c of cases) {
        let answer = () => ({ status: 200 });
        const { context, page, checks } = await registerPage({ checkAnswer: (u) => answer(u) });
        try {
            await waitChecks(checks, 1);
            await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
            answer = c.answer;
            await field(page).fill(c.input);
            await waitChecks(checks, 2, 4000);
            assert.equal(checks[1].username, c.input, `${c.name}: the check goes out`);
            await sleep(400);
            assert.equal(await button(page).isDisabled(), true, `${c.name}: button disabled`);
            if (c.message) {
                await errorText(page).waitFor({ state: 'visible' });
                assert.equal((await errorText(page).innerText()).trim(), c.message, c.name);
            } else {
                assert.equal(await errorText(page).isVisible(), false, `${c.name}: no message`);
            }
            if (c.red) await expectBorder(page, 'red', `${c.name}: red border`);
            assert.equal((await formState(page)).isChecking, false, `${c.name}: check finished`);
        } finally {
            await context.close();
        }
    }
});

test('typing waits for the value to settle before checking', async () => {
    const { context, page, checks } = await registerPage();
    try {
        await waitChecks(checks, 1);
        await field(page).fill('');
        await field(page).pressSequentially('newname', { delay: 50 });
        await sleep(1200);
        assert.equal(checks.length, 2, `one check for the settled value: ${JSON.stringify(checks)}`);
        assert.equal(checks[1].username, 'newname');
    } finally {
        await context.close();
    }
});

test('submit answers: redirect, 409, 500 with the modal', async () => {
    const modal = {
        showErrorModal: { code: 500, title: 'Internal Server Error', message: 'Could not save', details: 'x' },
    };
    const cases = [
        {
            name: 'HX-Redirect follows the redirect',
            answer: { status: 200, headers: { 'HX-Redirect': '/' } },
            redirect: true,
        },
        { name: '409', answer: { status: 409 }, message: 'Username is already taken', unique: false },
        {
            name: '500 with the modal',
            answer: { status: 500, headers: { 'HX-Trigger': JSON.stringify(modal) } },
            message: 'An error occurred. Please try again.',
            modal: true,
        },
    ];
    for (const c of cases) {
        const posted = [];
        const { context, page, checks } = await registerPage({
            registerAnswer: (route) => {
                posted.push(route.request().postData());
                return route.fulfill({ status: c.answer.status, headers: c.answer.headers ?? {}, body: '' });
            },
        });
        try {
            await waitChecks(checks, 1);
            await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
            const navigated = c.redirect ? page.waitForURL(site.base + '/', { timeout: 5000 }) : null;
            await button(page).click();
            if (c.redirect) {
                await navigated;
                assert.equal(new URL(page.url()).pathname, '/', c.name);
                continue;
            }
            await errorText(page).waitFor({ state: 'visible', timeout: 3000 });
            assert.equal((await errorText(page).innerText()).trim(), c.message, c.name);
            assert.equal((await button(page).innerText()).trim(), 'Register', `${c.name}: button text`);
            const state = await formState(page);
            assert.equal(state.isSubmitting, false, `${c.name}: released`);
            if (c.unique === false) assert.equal(state.isUnique, false, `${c.name}: not unique`);
            assert.equal(new URLSearchParams(posted[0]).get('username'), SUGGESTED, `${c.name}: field sent`);
            assert.equal((await bodyState(page)).errorModal.show, Boolean(c.modal), `${c.name}: modal`);
        } finally {
            await context.close();
        }
    }
});

test('a submission without an answer is released after 10 seconds', async () => {
    const held = [];
    const { context, page, checks } = await registerPage({ registerAnswer: (route) => held.push(route) });
    try {
        await waitChecks(checks, 1);
        await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
        await button(page).click();
        const clickedAt = Date.now();
        await page.waitForFunction(() => document.querySelector('form button[type="submit"]').innerText.trim() === 'Loading...');
        assert.equal(await button(page).isDisabled(), true, 'disabled while submitting');
        await sleep(8000);
        assert.equal((await formState(page)).isSubmitting, true, 'still waiting at 8 s');
        await errorText(page).waitFor({ state: 'visible', timeout: 5000 });
        const releasedAfter = Date.now() - clickedAt;
        assert.ok(releasedAfter >= 9500 && releasedAfter <= 12500, `released after ${releasedAfter} ms`);
        assert.equal((await errorText(page).innerText()).trim(), 'Request timed out. Please try again.');
        assert.equal((await button(page).innerText()).trim(), 'Register');
        assert.equal((await formState(page)).isSubmitting, false);
    } finally {
        for (const route of held) await route.abort().catch(() => {});
        await context.close();
    }
});
