'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const ex = require('../support/load-ui.js').explorer();

const pts = (pairs) => ex.curvePoints({ points: pairs.map(([as_of, equity]) => ({ as_of, equity })) });

test('curve points keep only real dates with a finite equity above zero', () => {
  const got = ex.curvePoints({
    points: [
      { as_of: '2024-01-31', equity: '1.0' },
      { as_of: '2024-02-30', equity: '1.1' }, // no such day
      { as_of: '2024-13-01', equity: '1.1' },
      { as_of: '24-03-31', equity: '1.1' },
      { as_of: '2024-03-31', equity: 'abc' },
      { as_of: '2024-04-30', equity: 'NaN' },
      { as_of: '2024-05-31', equity: '0' },
      { as_of: '2024-06-30', equity: '-1.5' },
      { as_of: '2024-07-31', equity: 'Infinity' },
      { as_of: '2024-08-31', equity: '' },
      { as_of: '2024-09-30', equity: null },
      { as_of: '2024-10-31', equity: { v: 1 } },
      { as_of: null, equity: '1.2' },
      null,
      'x',
      { as_of: '2024-02-29', equity: '1.25' },
      { as_of: '2024-11-30', equity: 1.5 },
    ],
  });
  assert.deepEqual(
    got.map((p) => [p.date, p.equity]),
    [
      ['2024-01-31', 1],
      ['2024-02-29', 1.25],
      ['2024-11-30', 1.5],
    ],
  );
});

test('curve answers that are not a curve give no points', () => {
  for (const bad of [null, undefined, 'x', 42, {}, { points: null }, { points: 'x' }, []]) {
    assert.deepEqual(ex.curvePoints(bad), [], JSON.stringify(bad));
  }
});

test('period cut-off is the last date minus whole calendar months in UTC', () => {
  const cases = [
    ['2026-07-31', 12, '2025-07-31'],
    ['2026-07-31', 24, '2024-07-31'],
    ['2024-03-31', 1, '2024-02-29'],
    ['2023-03-31', 1, '2023-02-28'],
    ['2026-01-15', 1, '2025-12-15'],
    ['2026-01-31', 13, '2024-12-31'],
  ];
  for (const [last, months, want] of cases) {
    const cut = new Date(ex.periodCutoff(ex.parseDate(last), months)).toISOString().slice(0, 10);
    assert.equal(cut, want, `${last} minus ${months}`);
  }
});

test('cutPeriod keeps points on or after the cut-off; 0 keeps all', () => {
  const p = pts([
    ['2024-06-30', '1'],
    ['2024-07-31', '1.1'],
    ['2024-08-01', '1.2'],
    ['2025-07-31', '1.3'],
  ]);
  assert.deepEqual(
    ex.cutPeriod(p, 12).map((x) => x.date),
    ['2024-07-31', '2024-08-01', '2025-07-31'],
  );
  assert.equal(ex.cutPeriod(p, 0).length, 4);
  assert.deepEqual(ex.cutPeriod([], 12), []);
  assert.deepEqual(ex.cutPeriod(null, 12), []);
});

test('chart scales: x across 54..544, y from 220 up to 40, grid of four', () => {
  const s = ex.chartScales(
    pts([
      ['2024-01-01', '100'],
      ['2024-01-11', '90'],
      ['2024-01-21', '150'],
    ]),
  );
  const r3 = (n) => Math.round(n * 1000) / 1000;
  assert.equal(r3(s.low), -10);
  assert.equal(r3(s.high), 50);
  assert.deepEqual(
    s.coords.map((c) => [Math.round(c.x * 1000) / 1000, Math.round(c.y * 1000) / 1000]),
    [
      [54, 190],
      [299, 220],
      [544, 40],
    ],
  );
  assert.deepEqual(
    s.grid.map((g) => [g.label, r3(g.y)]),
    [
      ['-10%', 220],
      ['10%', 160],
      ['30%', 100],
      ['50%', 40],
    ],
  );
});

test('chart scales: a flat curve still spans 0..1 % so nothing divides by zero', () => {
  const s = ex.chartScales(
    pts([
      ['2024-01-01', '5'],
      ['2024-02-01', '5'],
    ]),
  );
  assert.equal(s.low, 0);
  assert.equal(s.high, 1);
  assert.deepEqual(
    s.coords.map((c) => c.y),
    [220, 220],
  );
  const same = ex.chartScales(
    pts([
      ['2024-01-01', '5'],
      ['2024-01-01', '6'],
    ]),
  );
  for (const c of same.coords) assert.ok(Number.isFinite(c.x) && Number.isFinite(c.y));
});

test('chart scales need two points', () => {
  assert.equal(ex.chartScales([]), null);
  assert.equal(ex.chartScales(pts([['2024-01-01', '1']])), null);
  assert.equal(ex.chartScales(null), null);
});

test('chart summary: figure, caption and per-point rows', () => {
  const s = ex.chartSummary(
    pts([
      ['2023-07-31', '1.0'],
      ['2024-07-31', '0.9'],
      ['2026-07-31', '8.3511'],
    ]),
    1000000,
  );
  assert.equal(s.ready, true);
  assert.equal(s.up, true);
  assert.equal(s.figure, '+735.11%');
  assert.equal(s.caption, '2023-07-31 → 2026-07-31 · 1,000,000원 → 약 8,351,100원 (과거 단순 환산 · 환율 미반영 예시)');
  assert.deepEqual(s.rows, [
    { date: '2023-07-31', pct: '+0.00%', money: '1,000,000원' },
    { date: '2024-07-31', pct: '-10.00%', money: '900,000원' },
    { date: '2026-07-31', pct: '+735.11%', money: '8,351,100원' },
  ]);
  const down = ex.chartSummary(
    pts([
      ['2024-01-01', '2'],
      ['2024-02-01', '1'],
    ]),
    5000000,
  );
  assert.equal(down.figure, '-50.00%');
  assert.equal(down.up, false);
});

test('chart summary with fewer than two points is the placeholder', () => {
  for (const p of [[], pts([['2024-01-01', '1']])]) {
    const s = ex.chartSummary(p, 1000000);
    assert.equal(s.ready, false);
    assert.equal(s.figure, '시계열 준비 중');
    assert.equal(s.caption, '전체 기간 요약 지표만 제공됩니다.');
  }
});

test('won amounts round to whole won with Korean grouping', () => {
  const cases = [
    [1000000, '1,000,000원'],
    [1234.5, '1,235원'],
    [0, '0원'],
    [NaN, '—'],
    ['5', '—'],
  ];
  for (const [n, want] of cases) assert.equal(ex.formatWon(n), want, String(n));
});

test('start-page strategy label from the catalog', () => {
  assert.equal(ex.strategyLabelFor([{ label: 'A', active: false }, { label: 'B', active: true }]), 'B');
  assert.equal(ex.strategyLabelFor([{ label: 'A', active: false }]), '전략을 선택하지 않았습니다');
  assert.equal(ex.strategyLabelFor(null), '전략을 불러오지 못했습니다');
});
