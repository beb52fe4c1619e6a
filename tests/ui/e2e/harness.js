// Browser harness for the web UI: Debian's chromium driven by playwright-core.
//
// The target is KELVRO_UI_URL when set (the address `kelvro --serve-ui`
// prints, with #token=…); otherwise a fake bridge is started in-process and
// the tests that need scripted answers can reach its state through
// `target.fake`. Screenshots go to KELVRO_UI_SHOTS (default
// /tmp/kelvro-ui-shots/).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startFakeBridge } = require('../support/fake-bridge.js');

const CHROMIUM = process.env.KELVRO_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.KELVRO_UI_SHOTS || '/tmp/kelvro-ui-shots';
const READY_TEXT = '앱 응답 정상 · 서버 연결과 별개';

async function startTarget() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
    ],
  });
  let bridge = null;
  let url = process.env.KELVRO_UI_URL || '';
  if (url === '') {
    bridge = await startFakeBridge();
    url = bridge.url;
  }
  return {
    url: url,
    fake: bridge ? bridge.fake : null,
    browser: browser,
    async close() {
      await browser.close();
      if (bridge) await bridge.close();
    },
  };
}

// A fresh context and page with everything a test checks afterwards: page
// errors, console errors, CSP violations and the dialogs it saw. Dialogs are
// accepted unless `page.kelvro.dialogAnswer` is set to false. Options: the
// viewport size, `wait` for the first answered poll, another `url`, and an
// `initScript` ({fn, arg}) run before the page's own scripts.
async function openPage(target, options) {
  const opts = Object.assign({ width: 1280, height: 900, wait: true }, options || {});
  const context = await target.browser.newContext({
    viewport: { width: opts.width, height: opts.height },
    reducedMotion: 'reduce',
    permissions: [],
  });
  await context.addInitScript(() => {
    window.__kelvroCsp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__kelvroCsp.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sample || ''));
    });
  });
  if (opts.initScript) await context.addInitScript(opts.initScript.fn, opts.initScript.arg);
  const page = await context.newPage();
  const record = { errors: [], dialogs: [], dialogAnswer: true };
  page.kelvro = record;
  page.on('pageerror', (e) => record.errors.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    const text = m.text();
    if (m.type() === 'error') record.errors.push('console.error: ' + text);
    else if (/Content Security Policy|Refused to/i.test(text)) record.errors.push('console: ' + text);
  });
  page.on('dialog', async (d) => {
    record.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && record.dialogAnswer === false) await d.dismiss();
    else await d.accept();
  });
  page.on('requestfailed', (r) => record.errors.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText));
  await page.goto(opts.url || target.url);
  if (opts.wait) {
    await page.waitForFunction((t) => document.getElementById('heartbeat').textContent === t, READY_TEXT);
  }
  return {
    page: page,
    record: record,
    async problems() {
      const csp = await page.evaluate(() => window.__kelvroCsp.slice()).catch(() => []);
      return record.errors.concat(csp.map((c) => 'csp: ' + c));
    },
    async close() {
      await context.close();
    },
  };
}

async function gotoPage(page, name) {
  await page.click(`.nav button[data-page="${name}"]`);
  await page.waitForFunction((n) => document.getElementById('page-' + n).classList.contains('active'), name);
}

// Luminance variance of a PNG, measured in a blank page of the same browser
// (no CSP there). A blank or single-colour screenshot has variance near 0.
async function pngVariance(browser, png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
      let sum = 0;
      let sum2 = 0;
      const n = data.length / 4;
      for (let i = 0; i < data.length; i += 4) {
        const y = 0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2];
        sum += y;
        sum2 += y * y;
      }
      const mean = sum / n;
      return sum2 / n - mean * mean;
    }, png.toString('base64'));
  } finally {
    await page.close();
  }
}

async function screenshot(target, page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  // A full-page picture of a scrolled page would draw the sticky bar halfway down.
  await page.evaluate(() => window.scrollTo({ top: 0, left: 0, behavior: 'instant' }));
  const png = await page.screenshot({ path: file, fullPage: true });
  const variance = await pngVariance(target.browser, png);
  return { file: file, variance: variance };
}

function textOf(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

// The run button's review dialog: waits until it is open with its preview
// loaded (the accept button enabled), then accepts or cancels it.
async function answerReview(page, accept, timeout) {
  await page.waitForFunction(
    () => {
      const d = document.getElementById('review-dialog');
      const b = document.getElementById('review-accept');
      return !!d && d.open && !!b && !b.disabled;
    },
    null,
    { timeout: timeout || 30000 },
  );
  await page.click(accept ? '#review-accept' : '#review-cancel');
  await page.waitForFunction(() => !document.getElementById('review-dialog').open);
}

module.exports = { startTarget, openPage, gotoPage, screenshot, textOf, answerReview, READY_TEXT, SHOTS };
