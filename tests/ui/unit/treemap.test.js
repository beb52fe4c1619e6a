'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInline } = require('../support/load-ui.js');

const ui = loadInline();
// Values made in the script's own context carry that context's prototypes.
const plain = (x) => JSON.parse(JSON.stringify(x));
const close = (a, b) => Math.abs(a - b) < 1e-9;

function assertRects(actual, expected) {
  assert.equal(actual.length, expected.length);
  expected.forEach((e, i) => {
    const a = actual[i];
    assert.ok(
      close(a.x, e[0]) && close(a.y, e[1]) && close(a.w, e[2]) && close(a.h, e[3]),
      `rectangle ${i}: got ${JSON.stringify(a)}, want ${JSON.stringify(e)}`,
    );
  });
}

test('squarify lays out the published example of Bruls, Huizing and van Wijk', () => {
  // Areas 6, 6, 4, 3, 2, 2, 1 in a 6 × 4 rectangle: the two 6s form the left
  // column, 4 and 3 a row along the top of the rest, then 2, 2 and 1.
  assertRects(ui.squarify([6, 6, 4, 3, 2, 2, 1], 6, 4), [
    [0, 0, 3, 2],
    [0, 2, 3, 2],
    [3, 0, 12 / 7, 7 / 3],
    [3 + 12 / 7, 0, 9 / 7, 7 / 3],
    [3, 7 / 3, 1.2, 5 / 3],
    [4.2, 7 / 3, 1.2, 5 / 3],
    [5.4, 7 / 3, 0.6, 5 / 3],
  ]);
});

test('squarify scales values to the container and fills it exactly', () => {
  const rects = ui.squarify([60, 60, 40, 30, 20, 20, 10], 600, 400);
  let area = 0;
  for (const r of rects) {
    area += r.w * r.h;
    assert.ok(r.x >= -1e-9 && r.y >= -1e-9 && r.x + r.w <= 600 + 1e-9 && r.y + r.h <= 400 + 1e-9);
  }
  assert.ok(close(area, 600 * 400));
  assert.ok(close(rects[0].w * rects[0].h, (60 / 240) * 600 * 400));
});

test('squarify takes an item on a tie of the worst ratio', () => {
  // Two halves of a unit square: alone, the first half as a full-height
  // column would be 0.5 × 1 (ratio 2); stacked with the second in one column
  // each is 1 × 0.5 (ratio 2 as well). The tie takes the item.
  assertRects(ui.squarify([1, 1], 1, 1), [
    [0, 0, 1, 0.5],
    [0, 0.5, 1, 0.5],
  ]);
});

test('squarify starts a new row when the worst ratio gets worse', () => {
  // In a 2 × 1 box two equal areas stacked in one column would be 2 × 0.5
  // (ratio 4) against 1 for a lone square, so they sit side by side.
  assertRects(ui.squarify([1, 1], 2, 1), [
    [0, 0, 1, 1],
    [1, 0, 1, 1],
  ]);
  // A tall box lays its rows along the top edge instead.
  assertRects(ui.squarify([1, 1], 1, 2), [
    [0, 0, 1, 1],
    [0, 1, 1, 1],
  ]);
});

test('squarify refuses bad input with no rectangles', () => {
  const cases = [
    ['empty list', [], 100, 100],
    ['zero width', [1, 2], 0, 100],
    ['zero height', [1, 2], 100, 0],
    ['NaN width', [1, 2], NaN, 100],
    ['NaN value', [1, NaN], 100, 100],
    ['zero value', [1, 0], 100, 100],
    ['negative value', [3, -1], 100, 100],
    ['text value', [1, '2'], 100, 100],
    ['not a list', null, 100, 100],
  ];
  for (const [name, values, w, h] of cases) {
    assert.deepEqual(plain(ui.squarify(values, w, h)), [], name);
  }
});

test('groupTiny merges two or more tiny positions and keeps a lone one', () => {
  const cases = [
    {
      name: 'two tiny become one tile',
      items: [
        { symbol: 'A', value: 90, kind: 'stock' },
        { symbol: 'B', value: 8.5, kind: 'stock' },
        { symbol: 'C', value: 1, kind: 'stock' },
        { symbol: 'D', value: 0.5, kind: 'stock' },
      ],
      total: 100,
      want: [
        ['A', 90, 'stock'],
        ['B', 8.5, 'stock'],
        ['기타 2종목', 1.5, 'other'],
      ],
      members: ['C', 'D'],
    },
    {
      name: 'a single tiny keeps its own tile',
      items: [
        { symbol: 'A', value: 95, kind: 'stock' },
        { symbol: 'B', value: 4, kind: 'cash' },
        { symbol: 'C', value: 1, kind: 'stock' },
      ],
      total: 100,
      want: [
        ['A', 95, 'stock'],
        ['B', 4, 'cash'],
        ['C', 1, 'stock'],
      ],
    },
    {
      name: 'exactly two percent is not tiny',
      items: [
        { symbol: 'A', value: 96, kind: 'stock' },
        { symbol: 'B', value: 2, kind: 'stock' },
        { symbol: 'C', value: 2, kind: 'stock' },
      ],
      total: 100,
      want: [
        ['A', 96, 'stock'],
        ['B', 2, 'stock'],
        ['C', 2, 'stock'],
      ],
    },
    {
      name: 'the grouped tile is sorted by its sum',
      items: [
        { symbol: 'A', value: 50, kind: 'stock' },
        { symbol: 'B', value: 2.5, kind: 'stock' },
        { symbol: 'C', value: 1.9, kind: 'stock' },
        { symbol: 'D', value: 1.8, kind: 'stock' },
        { symbol: 'E', value: 1.7, kind: 'stock' },
        { symbol: 'F', value: 42.1, kind: 'stock' },
      ],
      total: 100,
      want: [
        ['A', 50, 'stock'],
        ['F', 42.1, 'stock'],
        ['기타 3종목', 5.4, 'other'],
        ['B', 2.5, 'stock'],
      ],
      members: ['C', 'D', 'E'],
    },
  ];
  for (const c of cases) {
    const got = plain(ui.groupTiny(c.items, c.total));
    assert.deepEqual(
      got.map((g) => [g.symbol, Math.round(g.value * 1000) / 1000, g.kind]),
      c.want,
      c.name,
    );
    for (const g of got) assert.ok(close(g.weight, g.value / c.total), c.name + ': weight');
    const other = got.find((g) => g.kind === 'other');
    assert.deepEqual(other ? other.members : undefined, c.members, c.name + ': members');
  }
});

test('tile colours by kind and weight', () => {
  const cases = [
    [{ kind: 'cash', weight: 0.5 }, 'rgba(122,138,168,.34)'],
    [{ kind: 'other', weight: 0.05 }, 'rgba(138,148,168,.30)'],
    [{ kind: 'stock', weight: 0 }, 'rgba(77,142,255,0.300)'],
    [{ kind: 'stock', weight: 0.3 }, 'rgba(77,142,255,0.440)'],
    [{ kind: 'stock', weight: 0.6 }, 'rgba(77,142,255,0.580)'],
    [{ kind: 'stock', weight: 0.95 }, 'rgba(77,142,255,0.580)'],
    [{ kind: 'stock', weight: -0.1 }, 'rgba(77,142,255,0.300)'],
  ];
  for (const [item, want] of cases) assert.equal(ui.tileColor(item), want, JSON.stringify(item));
});

test('tile tooltip names the value, the weight and the grouped members', () => {
  assert.equal(
    ui.tileTooltip({ symbol: 'AAPL', value: 912.4, weight: 0.2283, kind: 'stock' }, 'USDT'),
    'AAPL · 평가액 USDT 912.40 · 비중 22.8%',
  );
  assert.equal(
    ui.tileTooltip({ symbol: '기타 2종목', value: 3, weight: 0.03, kind: 'other', members: ['KO', 'PEP'] }, 'USDT'),
    '기타 2종목 · 평가액 USDT 3.00 · 비중 3.0%\nKO, PEP',
  );
});

test('treemapModel: messages in place of the map', () => {
  const cases = [
    ['no positions', [], 600, { message: '자산 없음' }],
    ['not a list', null, 600, { message: '자산 없음' }],
    [
      'no values at all',
      [{ symbol: 'A', value: null, kind: 'stock' }],
      600,
      {
        message: '거래소가 종목별 평가액을 제공하지 않아 비중을 계산할 수 없습니다.',
        note: '1개 자산은 거래소가 평가액을 주지 않아 비중에서 제외했습니다.',
      },
    ],
    [
      'only zero values',
      [{ symbol: 'A', value: 0, kind: 'stock' }],
      600,
      { message: '거래소가 종목별 평가액을 제공하지 않아 비중을 계산할 수 없습니다.', note: '' },
    ],
    [
      'zero measured width',
      [{ symbol: 'A', value: 10, kind: 'stock' }],
      0,
      { message: '표시 영역을 측정하지 못해 비중을 그리지 못했습니다.', note: '' },
    ],
    [
      'NaN width',
      [{ symbol: 'A', value: 10, kind: 'stock' }],
      NaN,
      { message: '표시 영역을 측정하지 못해 비중을 그리지 못했습니다.', note: '' },
    ],
  ];
  for (const [name, positions, width, want] of cases) {
    assert.deepEqual(plain(ui.treemapModel(positions, width, 300, 'USDT')), want, name);
  }
});

test('treemapModel: only cash gives a 100.0 % cash lede and one tile filling the box', () => {
  const m = plain(ui.treemapModel([{ symbol: 'USDT', value: 250, kind: 'cash' }], 640, 300, 'USDT'));
  assert.equal(m.lede, '비중의 분모는 계좌 전체 평가액입니다 — 대기 현금 100.0%도 타일로 포함됩니다.');
  assert.equal(m.tiles.length, 1);
  assert.deepEqual([m.tiles[0].x, m.tiles[0].y, m.tiles[0].w, m.tiles[0].h], [0, 0, 640, 300]);
  assert.equal(m.tiles[0].color, 'rgba(122,138,168,.34)');
});

test('treemapModel: no cash, skipped positions, small tiles and minimum size', () => {
  const positions = [
    { symbol: 'A', value: 700, kind: 'stock' },
    { symbol: 'B', value: 290, kind: 'stock' },
    { symbol: 'C', value: 9.99, kind: 'stock' },
    { symbol: 'D', value: 0.01, kind: 'stock' },
    { symbol: 'E', value: null, kind: 'stock' },
    { symbol: 'F', value: null, kind: 'stock' },
  ];
  const m = plain(ui.treemapModel(positions, 800, 300, 'USDT'));
  assert.equal(m.lede, '비중의 분모는 계좌 전체 평가액입니다.');
  assert.equal(m.note, '2개 자산은 거래소가 평가액을 주지 않아 비중에서 제외했습니다.');
  assert.deepEqual(
    m.tiles.map((t) => t.item.symbol),
    ['A', 'B', '기타 2종목'],
  );
  for (const t of m.tiles) {
    assert.ok(t.w >= 2 && t.h >= 2);
    assert.equal(t.small, t.w < 78 || t.h < 52, t.item.symbol);
  }
  assert.equal(m.tiles[0].small, false);
  assert.equal(m.tiles[2].small, true);
});

test('treemapModel: a tiny value still gets a tile of at least 2 px', () => {
  const m = plain(
    ui.treemapModel(
      [
        { symbol: 'BIG', value: 1e9, kind: 'stock' },
        { symbol: 'DUST', value: 1e-6, kind: 'stock' },
      ],
      300,
      300,
      'USDT',
    ),
  );
  const dust = m.tiles.find((t) => t.item.symbol === 'DUST');
  assert.ok(dust.w >= 2 && dust.h >= 2);
});
