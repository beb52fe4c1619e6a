// The web UI against the demonstration, `kelvro --demo --serve-ui`, as
// scripts/ui-demo-tests.sh starts it: what a person trying Kelvro without an
// account sees. Skipped everywhere else.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const onDemo = {
  skip: process.env.KELVRO_UI_URL && process.env.KELVRO_UI_DEMO ? false : 'needs kelvro --demo (scripts/ui-demo-tests.sh)',
};

let target;

test.before(async () => {
  if (!onDemo.skip) target = await h.startTarget();
});
test.after(async () => {
  if (target) await target.close();
});

// The demonstration's own answer to a command, outside the page.
async function ipc(command, args) {
  const url = new URL(process.env.KELVRO_UI_URL);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  const res = await fetch(`${url.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args || {}),
  });
  assert.equal(res.status, 200, `${command}: HTTP ${res.status}`);
  const body = await res.json();
  assert.equal(body.ok, true, `${command}: ${JSON.stringify(body)}`);
  return body.result;
}

test('every strategy card and the chart under it tell one period and one return', onDemo, async () => {
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'strategy');
    await p.waitForFunction(() => document.querySelectorAll('#strategy-grid .strategy-card').length === 3);
    // "2023-07 → 2026-07 백테스트 요약입니다. …": the period the cards' figures cover.
    const note = await p.$eval('#page-strategy > p.note', (el) => el.textContent);
    const period = /^(\d{4}-\d{2}) → (\d{4}-\d{2}) 백테스트/.exec(note);
    assert.ok(period, note);
    const cards = await p.$$eval('#strategy-grid .strategy-card', (els) =>
      els.map((card) => ({
        label: card.querySelector('h3 span').textContent,
        total: card.querySelector('.figures dd').textContent,
      })),
    );
    for (let i = 0; i < cards.length; i++) {
      const card = cards[i];
      await p.click(`#strategy-grid .strategy-card:nth-child(${i + 1}) button`);
      await p.waitForFunction(
        (label) =>
          document.getElementById('chart-title').textContent === label + ' · 기간별 성과' &&
          document.querySelectorAll('#chart svg circle').length >= 2,
        card.label,
        { timeout: 15000 },
      );
      // The whole period is what the card describes.
      await p.click('[data-period="0"]');
      const figure = await h.textOf(p, '#chart-figure');
      assert.equal(figure, card.total, card.label);
      const caption = await h.textOf(p, '#chart-caption');
      const span = /^(\d{4}-\d{2})-\d{2} → (\d{4}-\d{2})-\d{2} · /.exec(caption);
      assert.ok(span, caption);
      assert.deepEqual([span[1], span[2]], [period[1], period[2]], card.label + ': ' + caption);
      assert.match(caption, /\(과거 단순 환산 · 환율 미반영 예시\)$/);
      // Its last row says the same, and the won figure beside it is the illustration.
      const last = await p.$$eval('#chart-table-body tr:last-child td', (tds) => tds.map((td) => td.textContent));
      assert.equal(last[1], card.total, card.label);
      const shot = await h.screenshot(target, p, 'demo-strategy-' + (i + 1));
      assert.ok(shot.variance > 50);
    }
    assert.equal(await p.isVisible('#chart-fx-note'), true);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});

test('after a run the operations card names the next quarter and what a closed app does', onDemo, async () => {
  const run = await ipc('trigger_manual_run');
  assert.ok(['executed', 'already_executed'].includes(run.outcome), JSON.stringify(run));
  const next = (await ipc('get_portfolio')).next_signal_from;
  assert.match(next, /^\d{4}-(01|04|07|10)-01$/);
  const s = await h.openPage(target);
  const p = s.page;
  try {
    await h.gotoPage(p, 'ops');
    await p.waitForFunction(
      (date) => document.getElementById('auto-next').textContent.includes(date),
      next,
      { timeout: 15000 },
    );
    const line = await h.textOf(p, '#auto-next');
    assert.ok(
      line === '다음 분기 시그널은 ' + next + '부터 적용될 수 있습니다.' ||
        line === '다음 분기 시그널(' + next + '부터 적용)이 발행되기를 기다리고 있습니다.',
      line,
    );
    assert.match(await h.textOf(p, '#auto-offline'), /^컴퓨터가 꺼져 있거나 앱이 종료된 동안에는 주문하지 않습니다\./);
    const shot = await h.screenshot(target, p, 'demo-ops-auto');
    assert.ok(shot.variance > 50);
    assert.deepEqual(await s.problems(), []);
  } finally {
    await s.close();
  }
});
