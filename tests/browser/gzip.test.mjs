// With compression on, Chromium gets the pages gzipped (the server keeps each page's
// compressed form and writes every answer's nonce into a copy): each decompresses to exactly
// the page sent plain, but for its nonce, which matches the answer's policy, so its scripts run.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startSite, newContext, openPage } from './harness.mjs';

let site;
before(async () => {
    site = await startSite({ env: { VELMORA_GZIP: '1' } });
});
after(async () => {
    await site?.close();
});

// The page without compression (no Accept-Encoding), and its policy's nonce.
function plain(url) {
    return new Promise((resolve, reject) => {
        http.get(url, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (body += d));
            res.on('end', () => resolve({ body, headers: res.headers }));
        }).on('error', reject);
    });
}

const nonceOf = (policy) => policy.match(/'nonce-([^']+)'/)[1];
const withoutNonce = (body, nonce) => body.split(nonce).join('NONCE');

test('gzipped pages decompress to the plain page and run under their policy', async () => {
    const reference = await plain(site.base + '/');
    assert.equal(reference.headers['content-encoding'], undefined);
    const expected = withoutNonce(reference.body, nonceOf(reference.headers['content-security-policy']));

    const context = await newContext(site.browser, site.base);
    try {
        const seen = new Set();
        // The first answer builds the page's compressed form; the later ones are copies of it.
        for (let i = 0; i < 4; i++) {
            const { page, response } = await openPage(context, site.base, '/');
            const headers = await response.allHeaders();
            assert.equal(headers['content-encoding'], 'gzip');
            const nonce = nonceOf(headers['content-security-policy']);
            assert.ok(!seen.has(nonce), 'a nonce came twice');
            seen.add(nonce);
            const body = (await response.body()).toString('utf8');
            assert.ok(body.includes(nonce), 'the page does not carry its nonce');
            assert.equal(withoutNonce(body, nonce), expected);
            assert.equal(await page.evaluate(() => typeof window.htmx), 'object');
            assert.deepEqual(await context.violations(page), []);
            await page.close();
        }
    } finally {
        await context.close();
    }
});
