// The registration form against scripted answers of the uniqueness check and of POST /register.
// The page runs on a stopped clock (see stopClock): the check's 100 ms after load, its 500 ms
// debounce and the 10 s submit time-out are exact and happen only when a test runs the clock.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSite, newContext, waitForAlpine, bodyState, sleep, stopClock, settle } from './harness.mjs';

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
    await stopClock(page);
    const checks = [];
    await page.route('**/htmx/isusernameunique', async (route) => {
        const username = new URLSearchParams(route.request().postData() ?? '').get('username');
        checks.push({ username });
        const answer = checkAnswer(username);
        if (answer === 'abort') return route.abort();
        return route.fulfill({ status: answer.status, headers: answer.headers ?? {}, body: answer.body ?? '' });
    });
    if (registerAnswer) await page.route('**/register', (route) => {
        if (route.request().method() !== 'POST') return route.fallback();
        return registerAnswer(route);
    });
    await page.goto(`${site.base}/register?name=${encodeURIComponent(name)}`);
    await waitForAlpine(page);
    return { context, page, checks };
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

// Waits (in real time: the request is already on its way) for the n-th uniqueness check.
async function waitChecks(checks, n, timeout = 10000) {
    const end = Date.now() + timeout;
    while (checks.length < n && Date.now() < end) await sleep(25);
    assert.ok(checks.length >= n, `expected ${n} uniqueness checks, saw ${checks.length}`);
}

// No check goes out: a short real wait for one that would be on its way.
async function expectNoNewCheck(checks, n, what) {
    await sleep(300);
    assert.equal(checks.length, n, what);
}

// The page's first check, 100 ms after load, with its answer applied.
async function firstCheck(page, checks) {
    await page.clock.runFor(100);
    await waitChecks(checks, 1);
    await page.waitForFunction(() => !document.querySelector('form button[type="submit"]').disabled);
}

test('the suggested name is pre-filled and checked 100 ms after load', async () => {
    const { context, page, checks } = await registerPage();
    try {
        assert.equal(await field(page).inputValue(), SUGGESTED);
        await page.clock.runFor(99);
        await expectNoNewCheck(checks, 0, 'no check before 100 ms');
        await page.clock.runFor(1);
        await waitChecks(checks, 1);
        assert.equal(checks[0].username, SUGGESTED);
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

test('check answers: taken, a broken rule, failed, blanks only', async () => {
    const cases = [
        {
            name: '400 names the rule',
            answer: () => ({ status: 400, body: 'Username contains characters that are not allowed\n' }),
            input: 'zero\u200bwidth',
            message: 'Username contains characters that are not allowed',
            red: true,
        },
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
            await firstCheck(page, checks);
            answer = c.answer;
            await field(page).fill(c.input);
            await page.clock.runFor(500);
            await waitChecks(checks, 2);
            assert.equal(checks[1].username, c.input, `${c.name}: the check goes out`);
            await sleep(400);
            await settle(page);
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

test('typing waits 500 ms for the value to settle before checking', async () => {
    const { context, page, checks } = await registerPage();
    try {
        await firstCheck(page, checks);
        await field(page).fill('');
        await field(page).pressSequentially('new');
        await page.clock.runFor(400);
        await field(page).pressSequentially('name');
        // Each keystroke starts the 500 ms again.
        await page.clock.runFor(499);
        await expectNoNewCheck(checks, 1, 'no check while typing goes on');
        await page.clock.runFor(1);
        await waitChecks(checks, 2);
        assert.equal(checks[1].username, 'newname');
        await page.clock.runFor(2000);
        await expectNoNewCheck(checks, 2, `one check for the settled value: ${JSON.stringify(checks)}`);
    } finally {
        await context.close();
    }
});

test('submit answers: redirect, 409, 400 with the rule, 500 with the modal', async () => {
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
            name: '400',
            answer: { status: 400, body: 'Username must be between 2 and 32 characters' },
            message: 'Username must be between 2 and 32 characters',
            unique: false,
        },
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
                return route.fulfill({ status: c.answer.status, headers: c.answer.headers ?? {}, body: c.answer.body ?? '' });
            },
        });
        try {
            await firstCheck(page, checks);
            const navigated = c.redirect ? page.waitForURL(site.base + '/', { timeout: 5000 }) : null;
            await button(page).click();
            if (c.redirect) {
                await navigated;
                assert.equal(new URL(page.url()).pathname, '/', c.name);
                continue;
            }
            await page.waitForFunction(() => Alpine.$data(document.querySelector('#username').form).errorMessage !== '');
            await settle(page);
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
        await firstCheck(page, checks);
        await button(page).click();
        await page.waitForFunction(() => document.querySelector('form button[type="submit"]').innerText.trim() === 'Loading...');
        assert.equal(await button(page).isDisabled(), true, 'disabled while submitting');
        await page.clock.runFor(9999);
        assert.equal((await formState(page)).isSubmitting, true, 'still waiting just before 10 s');
        await page.clock.runFor(1);
        assert.equal((await formState(page)).isSubmitting, false, 'released at 10 s');
        await settle(page);
        await errorText(page).waitFor({ state: 'visible', timeout: 5000 });
        assert.equal((await errorText(page).innerText()).trim(), 'Request timed out. Please try again.');
        assert.equal((await button(page).innerText()).trim(), 'Register');
        assert.equal((await formState(page)).isSubmitting, false);
    } finally {
        for (const route of held) await route.abort().catch(() => {});
        await context.close();
    }
});
