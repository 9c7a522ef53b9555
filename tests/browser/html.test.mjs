// The markup of every page and fragment against html-validate's recommended rules, and the
// fragments HTMX gets when it asks for a page (HX-Request) instead of the whole document.
//
// Rules switched off, on purpose:
// - doctype-style: the documents begin "<!doctype html>" in lower case, which HTML allows
//   and the site's own tests and pages have always used; it is a matter of style only.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HtmlValidate } from 'html-validate';
import { startServer } from './harness.mjs';

const validator = new HtmlValidate({
    extends: ['html-validate:recommended'],
    rules: { 'doctype-style': 'off' },
});

let server;
before(async () => {
    server = await startServer();
});
after(async () => {
    await server?.stop();
});

const pages = [
    '/',
    '/register?name=quillmere_fan',
    '/test',
    '/nowhere',
    '/boom',
    '/fixture/profile',
    '/fixture/account',
    '/fixture/about',
];

async function problems(html) {
    const report = await validator.validateString(html);
    return report.results.flatMap((r) => r.messages.map((m) => `${m.ruleId} at ${m.line}:${m.column}: ${m.message}`));
}

test('every page is valid HTML', async () => {
    for (const path of pages) {
        const res = await fetch(server.base + path);
        const html = await res.text();
        assert.match(html, /^<!doctype html>/, path);
        assert.deepEqual(await problems(html), [], path);
    }
});

test('asked by HTMX, a page answers with its content alone, and that is valid too', async () => {
    for (const path of ['/', '/test', '/fixture/profile', '/fixture/account', '/fixture/about']) {
        const res = await fetch(server.base + path, { headers: { 'HX-Request': 'true' } });
        assert.equal(res.status, 200, path);
        assert.match(res.headers.get('vary') ?? '', /HX-Request/, path);
        const html = await res.text();
        assert.doesNotMatch(html, /<html|<head|<body|<footer/, `${path}: the document around the content`);
        assert.match(html, /<h1/, `${path}: the content itself`);
        assert.deepEqual(await problems(html), [], path);
        // A boosted link replaces the whole page: it gets the document.
        const boosted = await fetch(server.base + path, { headers: { 'HX-Request': 'true', 'HX-Boosted': 'true' } });
        assert.match(await boosted.text(), /^<!doctype html>/, `${path} boosted`);
    }
    const list = await (await fetch(server.base + '/fixture/sessions')).text();
    assert.match(list, /^<ul id="session-list"/);
    assert.deepEqual(await problems(list), [], 'the session list');
});
