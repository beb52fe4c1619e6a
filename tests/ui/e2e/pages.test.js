// Checks that hold against any bridge, the fake or the real one: every page
// renders under the strict CSP with no error, keyboard navigation works, and
// each page (wide and narrow) is something a person can see.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const PAGES = ['home', 'strategy', 'assets', 'connections', 'ops'];
let target;

test.before(async () => {
  target = await h.startTarget();
});
test.after(async () => {
  if (target) await target.close();
});

for (const layout of [
  { name: 'wide', width: 1280, height: 900 },
  { name: 'narrow', width: 600, height: 900 },
]) {
  test(`every page renders with no error or CSP violation (${layout.name})`, async () => {
    const s = await h.openPage(target, layout);
    try {
      assert.equal(await s.page.title(), 'Kelvro');
      assert.equal(await s.page.getAttribute('html', 'lang'), 'ko');
      // The token has left the address bar.
      assert.ok(!s.page.url().includes('token='), s.page.url());
      for (const name of PAGES) {
        await h.gotoPage(s.page, name);
        const shown = await s.page.$$eval('main > section.page', (els) =>
          els.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id),
        );
        assert.deepEqual(shown, ['page-' + name]);
        // Let the page settle (strategy curve, portfolio) before the picture.
        await s.page.waitForTimeout(250);
        const shot = await h.screenshot(target, s.page, `${name}-${layout.name}`);
        assert.ok(shot.variance > 50, `${shot.file} looks blank (variance ${shot.variance})`);
      }
      if (layout.name === 'narrow') {
        const columns = await s.page.$eval('#page-ops .grid', (el) => getComputedStyle(el).gridTemplateColumns);
        assert.equal(columns.trim().split(/\s+/).length, 1, 'one column below 720 px');
      }
      assert.deepEqual(await s.problems(), []);
    } finally {
      await s.close();
    }
  });
}

test('navigation order, labels and the active marker', async () => {
  const s = await h.openPage(target);
  try {
    const nav = await s.page.$$eval('.nav button', (els) => els.map((e) => [e.dataset.page, e.textContent]));
    assert.deepEqual(nav, [
      ['home', '시작'],
      ['strategy', '전략 탐색'],
      ['assets', '통합 자산'],
      ['connections', '계좌 연결'],
      ['ops', '구독 및 실행'],
    ]);
    await h.gotoPage(s.page, 'assets');
    const active = await s.page.$$eval('.nav button.active', (els) => els.map((e) => e.dataset.page));
    assert.deepEqual(active, ['assets']);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('keyboard: Tab reaches the navigation with a visible focus ring, Enter switches page', async () => {
  const s = await h.openPage(target);
  try {
    const p = s.page;
    // Skip link first, then the first navigation button.
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    let focused = await p.evaluate(() => document.activeElement.dataset.page || null);
    assert.equal(focused, 'home');
    await p.keyboard.press('Tab');
    focused = await p.evaluate(() => document.activeElement.dataset.page || null);
    assert.equal(focused, 'strategy');
    const outline = await p.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return [cs.outlineStyle, parseFloat(cs.outlineWidth)];
    });
    assert.equal(outline[0], 'solid');
    assert.ok(outline[1] >= 2);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.getElementById('page-strategy').classList.contains('active'));
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('every form control has a label', async () => {
  const s = await h.openPage(target);
  try {
    const unlabelled = await s.page.$$eval('input, select, textarea, button', (els) =>
      els
        .filter((e) => {
          if (e.labels && e.labels.length > 0) return false;
          if (e.getAttribute('aria-label') || e.getAttribute('aria-labelledby')) return false;
          return (e.textContent || '').trim() === '';
        })
        .map((e) => e.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(unlabelled, []);
  } finally {
    await s.close();
  }
});
